#include "dump/traversal.h"

#include <algorithm>

#include "dump/column_listing.h"
#include "dump/table_backup.h"
#include "dump/table_script.h"
#include "log/console.h"

bool ConnectionLost(const DbConnection& connection) { return IsConnectionLost(connection.LastErrorNumber()); }

namespace {

// After a lost connection every later statement fails the same way; one
// report of what was left says more than a line for each.
bool Lost(DumpContext& context) { return ConnectionLost(context.connection); }

void BackupOneTable(DumpContext& context, const std::string& database, const ListedObject& object) {
  BackupObject(context, database, object);
}

// The objects of the current database; false, after its messages, when
// the listing failed.
bool ListObjects(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects) {
  if (context.settings.fullSchema) return ListSchemaObjects(context, database, objects);
  std::vector<std::string> tables;
  const bool listed = context.connection.ListTables(&tables);
  objects->clear();
  for (std::string& table : tables) objects->push_back({std::move(table), ObjectKind::kTable});
  if (listed) return true;
  const std::string reason = context.connection.LastError();
  context.reporter.Fail("Not list tables of database " + database + ": " + reason, reason);
  return false;
}

bool Wanted(const DumpContext& context, const std::string& database, const ListedObject& object,
            SelectionMarks* marks) {
  if (object.kind == ObjectKind::kRoutines) return CoversRoutines(context.settings.selection);
  return CoversTable(context.settings.selection, database, object.name, marks);
}

// Whether the tables taken of a database are better listed in one query:
// it costs about what 20 tables listed alone cost, so not for a -t of one
// table of a large database. The server's own table statement, read at the
// table's turn, must show the columns the rows were read with, so with the
// full schema every table lists its own just before.
bool ListTogether(const DumpContext& context, size_t taken, size_t listed) {
  return !context.settings.fullSchema && taken >= 2 && taken * 16 >= listed;
}

// Selects and traverses each of databases that the selection covers, in
// the order given; stops at a lost connection.
TraversalResult TraverseDatabases(DumpContext& context, const std::vector<std::string>& databases,
                                  const TableVisit& visit, ColumnSource columns) {
  TraversalResult result;
  for (size_t i = 0; i < databases.size(); ++i) {
    const std::string& database = databases[i];
    if (!CoversDatabase(context.settings.selection, database, &result.marks)) continue;
    if (!context.connection.SelectDatabase(database)) {
      // Listing now would name the previous database's tables.
      context.reporter.Fail("Not select database " + database, "ERROR SELECT DATABASE: " + database);
      result.connectionLost = Lost(context);
    } else {
      const TraversalResult one = TraverseDatabase(context, database, visit, columns);
      result.tablesTaken += one.tablesTaken;
      result.marks.Merge(one.marks);
      result.emptyDatabases.insert(result.emptyDatabases.end(), one.emptyDatabases.begin(), one.emptyDatabases.end());
      result.connectionLost = one.connectionLost;
      result.notDone = one.notDone;
    }
    if (!result.connectionLost) continue;
    SelectionMarks unused;
    for (size_t j = i + 1; j < databases.size(); ++j) {
      if (CoversDatabase(context.settings.selection, databases[j], &unused)) {
        result.notDone.push_back(QuoteIdentifier(databases[j]));
      }
    }
    break;
  }
  return result;
}

}  // namespace

TraversalResult BackupDatabase(DumpContext& context, const std::string& database) {
  return TraverseDatabase(context, database, BackupOneTable, ColumnSource::kDatabase);
}

TraversalResult TraverseDatabase(DumpContext& context, const std::string& database, const TableVisit& visit,
                                 ColumnSource columns) {
  RunReporter& reporter = context.reporter;
  TraversalResult result;
  std::vector<ListedObject> tables;
  const bool listed = ListObjects(context, database, &tables);
  if (!listed && Lost(context)) {
    result.connectionLost = true;
    return result;
  }
  if (tables.empty()) {
    const std::string message = "Not found tables in database " + database;
    reporter.Console(message);
    reporter.ProcessLog(message);
    // Recorded so that a restore creates it; a -t run backs up tables only.
    if (listed && CoversRoutines(context.settings.selection)) {
      EmptyDatabase empty{database, "", ""};
      if (context.settings.fullSchema) ReadDatabaseCharacterSet(context, database, &empty.characterSet, &empty.collation);
      result.emptyDatabases.push_back(std::move(empty));
    }
    return result;
  }
  if (columns == ColumnSource::kDatabase) {
    SelectionMarks unused;
    const size_t taken = static_cast<size_t>(std::count_if(tables.begin(), tables.end(), [&](const ListedObject& table) {
      return Wanted(context, database, table, &unused);
    }));
    if (ListTogether(context, taken, tables.size())) ListDatabaseColumns(context, database, &tables);
  }
  reporter.Console("\nBackup database: " + database);
  for (size_t i = 0; i < tables.size(); ++i) {
    const ListedObject& table = tables[i];
    if (!Wanted(context, database, table, &result.marks)) continue;
    reporter.Console(table.kind == ObjectKind::kRoutines ? std::string("Backup routines and events")
                                                         : "Backup table: " + table.name);
    visit(context, database, table);
    ++result.tablesTaken;
    // What the table's writer threads had the library log belongs before
    // the next table.
    FlushConsoleLog();
    if (!Lost(context)) continue;
    result.connectionLost = true;
    for (size_t j = i + 1; j < tables.size(); ++j) {
      if (Wanted(context, database, tables[j], &result.marks)) result.notDone.push_back(UnreachedName(database, tables[j]));
    }
    break;
  }
  return result;
}

std::string UnreachedName(const std::string& database, const ListedObject& object) {
  if (object.kind == ObjectKind::kRoutines) return QuoteIdentifier(database) + " routines and events";
  return QuoteIdentifier(database) + "." + QuoteIdentifier(object.name);
}

TraversalResult BackupAllDatabases(DumpContext& context) {
  return TraverseAllDatabases(context, BackupOneTable, ColumnSource::kDatabase);
}

TraversalResult TraverseAllDatabases(DumpContext& context, const TableVisit& visit, ColumnSource columns) {
  std::vector<std::string> databases;
  if (!context.connection.ListDatabases(&databases)) {
    const std::string reason = context.connection.LastError();
    context.reporter.Fail("Not list databases: " + reason, reason);
    TraversalResult result;
    result.connectionLost = Lost(context);
    return result;
  }
  return TraverseDatabases(context, databases, visit, columns);
}

TraversalResult TraverseScope(DumpContext& context, const TableVisit& visit, ColumnSource columns) {
  const std::vector<std::string>& databases = context.settings.selection.databases;
  if (databases.empty()) return TraverseAllDatabases(context, visit, columns);
  if (databases.size() > 1) return TraverseDatabases(context, databases, visit, columns);
  // The connection was opened with the one database named.
  TraversalResult result;
  if (!CoversDatabase(context.settings.selection, databases[0], &result.marks)) return result;
  const SelectionMarks marks = result.marks;
  result = TraverseDatabase(context, databases[0], visit, columns);
  result.marks.Merge(marks);
  return result;
}

void BackupScope(DumpContext& context, ScopeSnapshot* snapshot) {
  // One snapshot for the whole run: on transactional tables every script
  // shows the same moment, whatever was committed while the run went on.
  snapshot->facts.connections = 1;
  snapshot->facts.started = context.connection.Execute(kStartSnapshot);
  if (snapshot->facts.started) {
    context.connection.Execute(kTableSavepoint);
    snapshot->binaryLog = ReadSnapshotPosition(context.connection);
  } else {
    const std::string reason = context.connection.LastError();
    snapshot->binaryLog.reason = "no snapshot: " + reason;
    context.reporter.Fail("Not start the snapshot: " + reason, QueryErrorLine(kStartSnapshot, reason));
  }
  const TraversalResult result = TraverseScope(context, BackupOneTable, ColumnSource::kDatabase);
  context.connection.Execute(kEndSnapshot);
  snapshot->emptyDatabases = result.emptyDatabases;
  ReportScopeEnd(context, result, context.connection.LastError());
}

void ReportScopeEnd(DumpContext& context, const TraversalResult& result, const std::string& lostReason) {
  if (result.connectionLost) {
    std::string message = "Connection lost: " + lostReason;
    if (!result.notDone.empty()) {
      message += "; not backed up:";
      for (size_t i = 0; i < result.notDone.size(); ++i) message += (i ? ", " : " ") + result.notDone[i];
    }
    context.reporter.Fail(message, "ERROR CONNECTION: " + message.substr(std::string("Connection lost: ").size()));
    // A -t that was never looked for everywhere is not reported as missing.
    return;
  }
  for (const std::string& table : TablesNotFound(context.settings.selection, result.marks)) {
    context.reporter.Fail("Not found table " + table, "ERROR TABLE: not found " + table);
  }
  for (const std::string& pattern : ExcludesUnused(context.settings.selection, result.marks)) {
    const std::string message = "Not excluded: nothing matches " + pattern;
    context.reporter.Console(message);
    context.reporter.ProcessLog(message);
  }
}
