/*
 * Lists one database's objects in an order a restore can create them, and writes the scripts of
 * views, sequences and routines with events. ListSchemaObjects puts tables and sequences first,
 * then one entry for all routines and events, then the views sorted by what they read.
 * BackupSchemaScript takes one such entry, opens its script, writes the head that selects the
 * database, hands over to the writer for its kind and closes the script as complete or not.
 * Queries run on the context's one connection, and failures are reported where they occur, so
 * callers only pass false upward.
 */
#include "dump/schema_objects.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "dump/entry_names.h"
#include "dump/object_statements.h"
#include "text/sql_text.h"

// One script in the database's directory holds all its routines and events, which is why they
// share a single listing entry.
std::string RoutinesScriptPath(const std::string& database) { return EncodeNameForPath(database) + "/%routines.sql"; }

namespace {

using ShownRow = std::vector<std::optional<std::string>>;

std::string Qualified(const std::string& database, const std::string& name) {
  return QuoteIdentifier(database) + "." + QuoteIdentifier(name);
}

// Guards text that goes into a statement unquoted. For "-5" digits is 1 and only "5" is checked;
// empty text and a lone "-" fail because no character follows the sign.
bool IsSignedNumber(const std::string& text) {
  const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > digits &&
         std::all_of(text.begin() + digits, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void ReportUnread(DumpContext& context, const std::string& what, const std::string& reason, const std::string& query) {
  context.reporter.Fail("Not read " + what + ": " + reason, QueryErrorLine(query, reason),
                        "ERROR EXECUTE QUERY:\t " + query);
}

// Every row of query, each field as bytes; false, after its messages about
// what, when the query fails.
bool ReadRows(DumpContext& context, const std::string& query, const std::string& what, std::vector<ShownRow>* rows) {
  // Cleared before the query, so after a failure the caller holds no rows left from an earlier
  // call.
  rows->clear();
  std::unique_ptr<QueryResult> result = context.connection.Query(query, false);
  if (!result) {
    ReportUnread(context, what, context.connection.LastError(), query);
    return false;
  }
  ResultRow row;
  while (result->Next(&row)) {
    ShownRow shown;
    for (unsigned i = 0; i < row.count; ++i) {
      if (row.fields[i]) {
        shown.emplace_back(std::string(row.fields[i], row.lengths[i]));
      } else {
        // A NULL is kept as an empty optional, distinct from an empty string: ShowCreateRaw relies
        // on the difference to detect a hidden definition.
        shown.emplace_back();
      }
    }
    rows->push_back(std::move(shown));
  }
  context.reporter.ProcessLog("EXECUTE QUERY:\t" + query);
  return true;
}

// Folds a missing column, a NULL and an empty string into empty text; code that must tell them
// apart looks at the optional itself.
std::string FieldOf(const ShownRow& row, size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

// The first row's field i; empty when there is no row.
std::string FirstRowField(const std::vector<ShownRow>& rows, size_t i) {
  return rows.empty() ? std::string() : FieldOf(rows[0], i);
}

const char kResultsBinary[] = "SET SESSION character_set_results = binary";
// The value put back is fixed, not the one found before, so the connection is expected to run with
// utf8mb4 results outside ShowCreateRaw.
const char kResultsUtf8[] = "SET SESSION character_set_results = utf8mb4";

bool ExecuteLogged(DumpContext& context, const std::string& statement, const std::string& what) {
  if (!context.connection.Execute(statement)) {
    ReportUnread(context, what, context.connection.LastError(), statement);
    return false;
  }
  context.reporter.ProcessLog("EXECUTE QUERY:\t" + statement);
  return true;
}

// The one row of a SHOW CREATE of a stored object, its text in the bytes
// the object was created in: the server converts it to the connection's
// character set otherwise, and the script's SET of the object's own
// character set would then read those bytes wrongly. definitionField must
// be there: a NULL there means the account may not see the definition.
bool ShowCreateRaw(DumpContext& context, const std::string& query, const std::string& what, size_t definitionField,
                   ShownRow* shown) {
  if (!ExecuteLogged(context, kResultsBinary, what)) return false;
  std::vector<ShownRow> rows;
  // The outcome is kept instead of returned at once, because the character set has to be put back
  // even when this read fails. In the condition below the restoring statement stands first for the
  // same reason: with read tested first, a failed read would skip it and leave the connection in
  // binary.
  const bool read = ReadRows(context, query, what, &rows);
  // Rows read after this in binary would carry other bytes than the
  // scripts say: a failure here fails the object, whatever came before.
  if (!ExecuteLogged(context, kResultsUtf8, what) || !read) return false;
  // Once this check has passed, callers may dereference the definition column without testing it.
  // The other columns carry no such promise and are read through FieldOf.
  if (rows.empty() || rows[0].size() <= definitionField || !rows[0][definitionField]) {
    ReportUnread(context, what, "the server does not show its definition to this account", query);
    return false;
  }
  *shown = std::move(rows[0]);
  return true;
}

void WriteLine(ScriptOutput& output, const std::string& text) {
  output.WriteText(text);
  output.EndLine();
}

// A stored program: dropped if there, created in its own session between
// DELIMITER lines, the script's session put back. The delimiter stands on a
// line of its own: a text the server stored may end in a "#" or "-- "
// comment, which would take a delimiter on its line with it.
void WriteBodyBlock(ScriptOutput& output, const std::string& drop, const ObjectSession& session,
                    const std::string& statement) {
  // The order matters: the session's values are kept before they are changed, and the closing
  // statement comes last, after the program has been created under its own settings.
  WriteLine(output, ObjectSessionKeeping(session) + ";");
  WriteLine(output, drop + ";");
  WriteLine(output, ObjectSessionSetting(session) + ";");
  // Picked from the statement's own text, since a body can contain semicolons that would otherwise
  // end it early.
  const std::string delimiter = ChooseDelimiter(statement);
  WriteLine(output, "DELIMITER " + delimiter);
  WriteLine(output, statement);
  WriteLine(output, delimiter);
  // The plain semicolon has to be back before the closing statement, which ends in one.
  WriteLine(output, "DELIMITER ;");
  WriteLine(output, ObjectSessionClosing(session) + ";");
}

// Columns of SHOW CREATE for each kind of stored program.
struct ProgramShape {
  // Not owned: the characters must outlive the shape. WriteRoutines points it at a local string
  // that lives until its WriteProgram call has returned.
  const char* kind;  // as SHOW CREATE and DROP name it
  size_t definition;
  size_t characterSet;  // then the collation
  // Absent for kinds whose SHOW CREATE has no time zone column; SessionOf then leaves the
  // session's time zone out.
  std::optional<size_t> timeZone;
};

const ProgramShape kTriggerShape = {"TRIGGER", 2, 3, std::nullopt};
// An event has its time zone in column 2, which moves the definition to 3 and the character set
// and collation to 4 and 5; a trigger has them at 2, 3 and 4.
const ProgramShape kEventShape = {"EVENT", 3, 4, 2};

// Column 1 is the SQL mode in each shape used here, so it has no field in ProgramShape. The
// collation is taken from the column right after the character set.
ObjectSession SessionOf(const ShownRow& shown, const ProgramShape& shape) {
  ObjectSession session;
  session.hasSqlMode = true;
  session.sqlMode = FieldOf(shown, 1);
  session.characterSetClient = FieldOf(shown, shape.characterSet);
  session.collationConnection = FieldOf(shown, shape.characterSet + 1);
  if (shape.timeZone) {
    session.hasTimeZone = true;
    session.timeZone = FieldOf(shown, *shape.timeZone);
  }
  return session;
}

// One stored program of database as its block; false after its messages.
bool WriteProgram(DumpContext& context, ScriptOutput& output, const std::string& database, const std::string& name,
                  const ProgramShape& shape, const std::string& what) {
  // The definition is fetched before anything is written, so a program that cannot be read leaves
  // no part of a block in the script, and the programs after it can still follow.
  ShownRow shown;
  const std::string query = std::string("SHOW CREATE ") + shape.kind + " " + Qualified(database, name);
  if (!ShowCreateRaw(context, query, what, shape.definition, &shown)) return false;
  // The DROP gives the name without its database and so acts on the one the script has selected
  // with USE, while the SHOW CREATE above is qualified and does not depend on a current database.
  WriteBodyBlock(output, std::string("DROP ") + shape.kind + " IF EXISTS " + QuoteIdentifier(name),
                 SessionOf(shown, shape), *shown[shape.definition]);
  return true;
}

// The views of database in an order where each comes after the views of
// the same database that its definition names; where that is circular (a
// name only inside a literal), the first of the rest in listing order.
bool OrderViews(DumpContext& context, const std::string& database, std::vector<std::string>* views) {
  // No view or a single one needs no ordering, which saves the query.
  if (views->size() < 2) return true;
  const std::string query = "SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " +
                            QuoteStringLiteral(database);
  std::vector<ShownRow> rows;
  if (!ReadRows(context, query, "the views of database " + database, &rows)) return false;
  // Runs parallel to views by index. A view without a row keeps an empty definition and so counts
  // as reading nothing; a row for a view that was not listed is ignored.
  std::vector<std::string> definitions(views->size());
  for (const ShownRow& row : rows) {
    const auto found = std::find(views->begin(), views->end(), FieldOf(row, 0));
    if (found != views->end()) definitions[found - views->begin()] = FieldOf(row, 1);
  }
  // A plain text search for the quoted, qualified name. The closing quote is part of what is
  // searched, so v1 is not found in a definition that names only v10. A view naming itself is not
  // counted, or it could never become ready.
  const auto reads = [&](size_t reader, size_t read) {
    return reader != read && definitions[reader].find(Qualified(database, (*views)[read])) != std::string::npos;
  };
  std::vector<bool> placed(views->size(), false);
  std::vector<std::string> ordered;
  // Each turn places one view, the first in listing order whose reads are all placed, and then
  // starts over from the front. With a, b and c listed and a reading c, the turns place b, then c,
  // then a.
  while (ordered.size() < views->size()) {
    size_t next = views->size();
    for (size_t i = 0; i < views->size() && next == views->size(); ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (size_t j = 0; j < views->size() && ready; ++j) ready = placed[j] || !reads(i, j);
      if (ready) next = i;
    }
    // Reached when no remaining view is ready. The loop condition guarantees that one is still
    // unplaced, so find succeeds and each turn makes progress even through a circle.
    if (next == views->size()) next = std::find(placed.begin(), placed.end(), false) - placed.begin();
    placed[next] = true;
    ordered.push_back((*views)[next]);
  }
  *views = std::move(ordered);
  // The list is replaced only here; on failure it keeps the listing order.
  return true;
}

// Engines whose tables hold no rows of their own here: a MERGE table's are
// its underlying tables', which have scripts of their own; the others keep
// theirs on another server, in outside files, or nowhere.
const char kRowsElsewhereQuery[] =
    "SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND ENGINE IN "
    "('MRG_MyISAM', 'FEDERATED', 'CONNECT', 'SPIDER', 'BLACKHOLE', 'OQGRAPH', 'SPHINX') AND TABLE_SCHEMA = ";

// Records the engine's name in rowsElsewhere of each matching table; other tables keep the field
// as it was. Needs the tables in the list already, so it has to run after the listing has been
// read.
bool MarkRowsElsewhere(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects) {
  std::vector<ShownRow> rows;
  if (!ReadRows(context, kRowsElsewhereQuery + QuoteStringLiteral(database), "the engines of database " + database,
                &rows)) {
    return false;
  }
  for (const ShownRow& row : rows) {
    for (ListedObject& object : *objects) {
      if (object.kind == ObjectKind::kTable && object.name == FieldOf(row, 0)) object.rowsElsewhere = FieldOf(row, 1);
    }
  }
  return true;
}

// Counts routines and events together because either is enough to need the shared script. On
// failure any is left untouched, so the caller sets it first.
bool HasRoutines(DumpContext& context, const std::string& database, bool* any) {
  const std::string query =
      "SELECT COUNT(*) FROM (SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
      QuoteStringLiteral(database) + " UNION ALL SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " +
      QuoteStringLiteral(database) + ") AS objects";
  std::vector<ShownRow> rows;
  if (!ReadRows(context, query, "the routines and events of database " + database, &rows)) return false;
  const std::string count = FirstRowField(rows, 0);
  *any = !count.empty() && count != "0";
  return true;
}

bool WriteView(DumpContext& context, ScriptOutput& output, const std::string& database, const std::string& view) {
  const std::string what = "view " + view;
  const std::string query = "SHOW CREATE VIEW " + Qualified(database, view);
  ShownRow shown;
  // Column 1 is the view's statement, followed by the character set and collation it was created
  // with. There is no SQL mode column, so the session block leaves hasSqlMode unset.
  if (!ShowCreateRaw(context, query, what, 1, &shown)) return false;
  std::string statement;
  // Replacing the view takes the place of the DROP that stored programs get. A text that cannot be
  // rewritten fails the view before any of its lines are written.
  if (!WithOrReplace(*shown[1], &statement)) {
    ReportUnread(context, what, "the server shows no CREATE statement", query);
    return false;
  }
  ObjectSession session;
  session.characterSetClient = FieldOf(shown, 2);
  session.collationConnection = FieldOf(shown, 3);
  WriteLine(output, ObjectSessionKeeping(session) + ";");
  WriteLine(output, ObjectSessionSetting(session) + ";");
  // A view is one statement without a body of its own, so it needs no DELIMITER lines.
  WriteLine(output, statement + ";");
  WriteLine(output, ObjectSessionClosing(session) + ";");
  return true;
}

bool WriteSequence(DumpContext& context, ScriptOutput& output, const std::string& database,
                   const std::string& sequence) {
  const std::string what = "sequence " + sequence;
  std::vector<ShownRow> rows;
  const std::string show = "SHOW CREATE SEQUENCE " + Qualified(database, sequence);
  // Read in the session's usual character set: a sequence gets no session block in its script, so
  // its text must match the rest of the script.
  if (!ReadRows(context, show, what, &rows)) return false;
  std::string statement;
  if (!SequenceIfNotExists(FirstRowField(rows, 1), &statement)) {
    ReportUnread(context, what, "the server shows no CREATE SEQUENCE statement", show);
    return false;
  }
  // What the sequence would give next without its cache, as after a restart
  // of the server: never a number it may already have handed out.
  const std::string state = "SELECT next_not_cached_value, cycle_count FROM " + Qualified(database, sequence);
  if (!ReadRows(context, state, what, &rows)) return false;
  const std::string next = FirstRowField(rows, 0);
  const std::string round = FirstRowField(rows, 1);
  // Both values go into the SETVAL below as bare numbers, so anything else, including the empty
  // text of a missing row, is refused here.
  if (!IsSignedNumber(next) || !IsSignedNumber(round)) {
    ReportUnread(context, what, "its state holds no next value", state);
    return false;
  }
  WriteLine(output, statement + ";");
  // The 0 says that the value has not been used yet: with next at 1001, the restored sequence
  // gives 1001 first, where a 1 would make it go on to the number after. It is needed beside the
  // CREATE, which changes nothing when the sequence already exists.
  WriteLine(output, "SELECT SETVAL(" + QuoteIdentifier(sequence) + ", " + next + ", 0, " + round + ");");
  return true;
}

bool WriteRoutines(DumpContext& context, ScriptOutput& output, const std::string& database) {
  // FIELD gives the kinds the ranks 1 to 4 in the order named, so a package is created before its
  // body, which cannot exist without it. Names then sort within a kind and keep the script's order
  // stable.
  const std::string routines =
      "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
      QuoteStringLiteral(database) +
      " ORDER BY FIELD(ROUTINE_TYPE, 'FUNCTION', 'PROCEDURE', 'PACKAGE', 'PACKAGE BODY'), ROUTINE_NAME";
  std::vector<ShownRow> rows;
  if (!ReadRows(context, routines, "the routines of database " + database, &rows)) return false;
  bool ok = true;
  for (const ShownRow& row : rows) {
    const std::string type = FieldOf(row, 0);
    const std::string name = FieldOf(row, 1);
    // Every routine kind shows the same columns as a procedure.
    const ProgramShape shape = {type.c_str(), 2, 3, std::nullopt};
    // The call stands left of && so that it runs even when ok is already false: one unreadable
    // routine fails the script but does not keep the others out of it.
    ok = WriteProgram(context, output, database, name, shape, "routine " + name + " of database " + database) && ok;
  }
  const std::string events =
      "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + QuoteStringLiteral(database) +
      " ORDER BY EVENT_NAME";
  // Routines already written stay in the output when this fails; the false return makes the caller
  // close the script as incomplete.
  if (!ReadRows(context, events, "the events of database " + database, &rows)) return false;
  for (const ShownRow& row : rows) {
    const std::string name = FieldOf(row, 0);
    ok = WriteProgram(context, output, database, name, kEventShape, "event " + name + " of database " + database) &&
         ok;
  }
  return ok;
}

}  // namespace

// The listing query names no database, so the connection must already have this one selected.
// False does not mean an empty list: only a failed listing query leaves it empty, while a later
// failure returns false with the objects found so far still in it.
bool ListSchemaObjects(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects) {
  objects->clear();
  std::unique_ptr<QueryResult> listing = context.connection.Query("SHOW FULL TABLES", false);
  if (!listing) {
    const std::string reason = context.connection.LastError();
    context.reporter.Fail("Not list tables of database " + database + ": " + reason, reason);
    return false;
  }
  context.reporter.ProcessLog("EXECUTE QUERY:\tSHOW FULL TABLES");
  std::vector<std::string> views;
  ResultRow row;
  while (listing->Next(&row)) {
    if (row.count < 2 || !row.fields[0]) continue;
    const std::string name(row.fields[0], row.lengths[0]);
    const std::string type = row.fields[1] ? std::string(row.fields[1], row.lengths[1]) : "";
    if (type == "VIEW") {
      views.push_back(name);
    } else {
      // Any type other than VIEW and SEQUENCE counts as a table, a NULL type included.
      objects->push_back({name, type == "SEQUENCE" ? ObjectKind::kSequence : ObjectKind::kTable});
    }
  }
  // Releases the listing before the queries below use the same connection.
  listing.reset();
  bool ok = MarkRowsElsewhere(context, database, objects);
  // A view that calls a stored function cannot be created before it; a
  // routine needs nothing of the tables until it runs.
  bool any = false;
  if (CoversRoutines(context.settings.selection)) {
    ok = HasRoutines(context, database, &any) && ok;
    // The entry has no name, since it stands for the whole database; BackupSchemaScript chooses
    // its path by kind instead.
    if (any) objects->push_back({"", ObjectKind::kRoutines});
  }
  // Runs even after an earlier failure. If it fails itself, the views are still added below, in
  // listing order.
  ok = OrderViews(context, database, &views) && ok;
  for (const std::string& view : views) objects->push_back({view, ObjectKind::kView});
  return ok;
}

// On success both names are filled. When the server gives no usable names both are cleared, so
// half a pair is not handed on; when the query itself fails they are not touched.
bool ReadDatabaseCharacterSet(DumpContext& context, const std::string& database, std::string* characterSet,
                              std::string* collation) {
  const std::string query =
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
      "SCHEMA_NAME = " +
      QuoteStringLiteral(database);
  std::vector<ShownRow> rows;
  const std::string what = "database " + database;
  if (!ReadRows(context, query, what, &rows)) return false;
  *characterSet = FirstRowField(rows, 0);
  *collation = FirstRowField(rows, 1);
  // The names are later put into CREATE DATABASE without quotes, so only plain ones are accepted.
  if (IsPlainName(*characterSet) && IsPlainName(*collation)) return true;
  ReportUnread(context, what, "the server shows no character set for it", query);
  characterSet->clear();
  collation->clear();
  return false;
}

// Builds the statement without its closing semicolon, which WriteFullSchemaHead adds. It is
// assigned only on success.
bool ReadDatabaseStatement(DumpContext& context, const std::string& database, std::string* statement) {
  std::string characterSet;
  std::string collation;
  if (!ReadDatabaseCharacterSet(context, database, &characterSet, &collation)) return false;
  *statement = "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database) + " CHARACTER SET " + characterSet +
               " COLLATE " + collation;
  return true;
}

// The database has to exist before USE can select it, and the statements after the head rely on
// that selection because they name their objects without a database.
void WriteFullSchemaHead(ScriptOutput& output, const std::string& createDatabase, const std::string& database) {
  WriteLine(output, std::string(kFullSchemaSessionSettings) + ";");
  WriteLine(output, createDatabase + ";");
  WriteLine(output, "USE " + QuoteIdentifier(database) + ";");
}

// True with an empty statement means that the query worked but its text could not be turned into a
// one-line statement; callers have to test for that apart from false.
bool ReadTableStatement(DumpContext& context, const std::string& database, const std::string& table,
                        std::string* statement) {
  const std::string query = "SHOW CREATE TABLE " + Qualified(database, table);
  std::vector<ShownRow> rows;
  if (!ReadRows(context, query, "table " + table, &rows)) return false;
  if (!OneLineTableStatement(FirstRowField(rows, 1), statement)) statement->clear();
  return true;
}

bool WriteTableTriggers(DumpContext& context, ScriptOutput& output, const std::string& database,
                        const std::string& table) {
  // ACTION_ORDER comes last in the sort, so triggers sharing an event and timing are created in
  // the order they fire. Created in another order, they would fire in that one after a restore.
  const std::string query =
      "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = " + QuoteStringLiteral(database) +
      " AND EVENT_OBJECT_TABLE = " + QuoteStringLiteral(table) + " ORDER BY EVENT_MANIPULATION, ACTION_TIMING, ACTION_ORDER";
  std::vector<ShownRow> rows;
  if (!ReadRows(context, query, "the triggers of table " + table, &rows)) return false;
  bool ok = true;
  for (const ShownRow& row : rows) {
    const std::string name = FieldOf(row, 0);
    // As with routines, a trigger that fails does not stop the ones after it.
    ok = WriteProgram(context, output, database, name, kTriggerShape, "trigger " + name + " of table " + table) && ok;
  }
  return ok;
}

ScriptKind ManifestKind(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kTable: return ScriptKind::kTable;
    case ObjectKind::kView: return ScriptKind::kView;
    case ObjectKind::kSequence: return ScriptKind::kSequence;
    case ObjectKind::kRoutines: return ScriptKind::kRoutines;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return ScriptKind::kTable;
}

// Meant for views, sequences and the routines entry. A table gets only the head here and its
// script is closed as incomplete.
bool BackupSchemaScript(DumpContext& context, const std::string& database, const ListedObject& object) {
  const std::string path =
      object.kind == ObjectKind::kRoutines ? RoutinesScriptPath(database) : TableScriptPath(database, object.name);
  ScriptOutput* output = context.sink.OpenScript(path);
  // No script was opened, so there is none to close.
  if (!output) return false;
  output->Describe(database, object.name, ManifestKind(object.kind));
  std::string createDatabase;
  // Read before the first line is written: if it fails, the script is closed without any text from
  // here.
  bool complete = ReadDatabaseStatement(context, database, &createDatabase);
  if (complete) {
    WriteFullSchemaHead(*output, createDatabase, database);
    switch (object.kind) {
      case ObjectKind::kView: complete = WriteView(context, *output, database, object.name); break;
      case ObjectKind::kSequence: complete = WriteSequence(context, *output, database, object.name); break;
      case ObjectKind::kRoutines: complete = WriteRoutines(context, *output, database); break;
      case ObjectKind::kTable: complete = false; break;
    }
  }
  // Reached on each path after a successful open, whatever failed in between, and tells the sink
  // whether the content is whole. Its result is kept apart, so a script that was written in full
  // but could not be closed still counts as failed.
  const bool closed = context.sink.CloseScript(complete);
  return complete && closed;
}
