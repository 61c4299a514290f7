/*
 * Runs the backup walk, from the whole server down to single tables, against a fake connection and
 * a sink that keeps scripts in memory. A test fills the fake's lists and canned answers, mostly
 * through AddTable, and calls BackupAllDatabases, BackupDatabase or BackupScope inside Captured.
 * It then checks the script paths and their order, the console lines, the logs, the statements
 * sent and the failure count. The connection and the sink live for a whole test, so loops over
 * cases reset the parts they compare.
 */
#include "dump/traversal.h"

#include <gtest/gtest.h>

#include "dump/column_listing.h"
#include "dump/table_backup.h"
#include "dump/table_script.h"
#include "dump_fixture.h"

namespace {

class TraversalTest : public DumpTest {
 protected:
  // A table of one int column holding the values 1 to rows, in both
  // column listings.
  void AddTable(const std::string& database, const std::string& table, int rows,
                const std::string& reference = "") {
    // The walk may read columns from the table's own listing or from the one for the whole
    // database, so a table has to be entered in both, as well as in the list of names.
    connection.tables[database].push_back(table);
    connection.answers["SHOW FULL COLUMNS FROM `" + table + "` FROM `" + database + "`"] = {
        {"id", "int(11)", std::nullopt}};
    // Rows are appended because the tables of a database share this one answer. The fields are
    // database, table, position, column, type, collation and extra.
    connection.answers[DatabaseColumnsQuery(database)].push_back({database, table, "1", "id", "int(11)", std::nullopt, ""});
    // A reference such as `db`.`t` replaces the bare name in the FROM part of the count and row
    // queries only; the column listings keep their form.
    const std::string from = reference.empty() ? "`" + table + "`" : reference;
    connection.answers["SELECT COUNT(*) FROM " + from] = {{std::to_string(rows)}};
    std::vector<FakeRow>& answer =
        connection.answers["SELECT CONCAT('INSERT IGNORE `" + table + "` VALUES (',QUOTE(`id`),');') FROM " + from];
    // The server evaluates the CONCAT itself, so each canned row is already a finished INSERT
    // statement.
    for (int i = 1; i <= rows; ++i) answer.push_back({"INSERT IGNORE `" + table + "` VALUES ('" + std::to_string(i) + "');"});
  }

  // The suffix lets one comparison check the paths, their order and whether each script was
  // completed.
  std::vector<std::string> ScriptPaths() const {
    std::vector<std::string> paths;
    for (const auto& script : sink.scripts) paths.push_back(script.path + (script.complete ? "" : " (incomplete)"));
    return paths;
  }
};

// Tables keep the order of the listing, t2 before t1, and are not sorted. A database without
// tables gives a message and no script. In paths the slash of a/x becomes %2F and the table ..
// becomes %2E%2E, so neither can act as a directory.
TEST_F(TraversalTest, EveryDatabaseAndTableInListingOrder) {
  connection.databases = {"b", "empty", "a/x"};
  AddTable("b", "t2", 2);
  AddTable("b", "t1", 1);
  AddTable("a/x", "..", 1);
  Captured([&] { BackupAllDatabases(context); });
  const std::vector<std::string> paths = {"b/t2.sql", "b/t1.sql", "a%2Fx/%2E%2E.sql"};
  EXPECT_EQ(ScriptPaths(), paths);
  const std::vector<std::string> messages = {"\nBackup database: b",      "Backup table: t2",    "Backup table: t1",
                                             "Not found tables in database empty", "\nBackup database: a/x",
                                             "Backup table: .."};
  EXPECT_EQ(console, messages);
  // Both tables of b are wanted, so their columns come from one listing of the whole database,
  // which is the first query logged.
  EXPECT_EQ(LogTexts("quorlin.log")[0], "EXECUTE QUERY:\t" + DatabaseColumnsQuery("b"));
  EXPECT_EQ(sink.scripts[0].bytes,
            std::string(kScriptSessionSettings) + ";\nCREATE DATABASE IF NOT EXISTS `b`;\nUSE `b`;\nCREATE TABLE IF NOT EXISTS `t2` (`id` int(11));\n"
            "INSERT IGNORE `t2` VALUES ('1');\nINSERT IGNORE `t2` VALUES ('2');\n");
  EXPECT_EQ(reporter.FailureCount(), 0);
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{});
}

// t1 must not also take t10, t takes neither, and T1 finds nothing because case counts.
TEST_F(TraversalTest, TheTableSettingMatchesWholeNamesByteForByte) {
  struct Case {
    const char* table;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"t1", {"db/t1.sql"}},
      {"T1", {}},
      {"t", {}},
      {"", {"db/t1.sql", "db/t10.sql"}},
  };
  AddTable("db", "t1", 1);
  AddTable("db", "t10", 1);
  // The test calls BackupDatabase directly, so it sets the fake's current database itself.
  connection.currentDatabase = "db";
  for (const Case& c : cases) {
    sink.scripts.clear();
    context.settings.selection.tables = {c.table};
    // An empty name in a case means no filter, which is an empty list and not a list holding an
    // empty name.
    if (!*c.table) context.settings.selection.tables.clear();
    Captured([&] { BackupDatabase(context, "db"); });
    EXPECT_EQ(ScriptPaths(), c.paths) << c.table;
    // The heading is printed even when no table of the database matches.
    EXPECT_EQ(console[0], "\nBackup database: db");
  }
}

// A name is judged over the whole run and not per database: t1 exists only in a, yet its absence
// from b is no failure. The databases in scope do count: u is missing when only a is backed up,
// because it lives in b.
TEST_F(TraversalTest, EachTableNameThatMatchesNowhereFailsTheRun) {
  using Names = std::vector<std::string>;
  struct Case {
    Names tables;
    Names databases;  // empty: every database
    Names notFound;
  };
  const Case cases[] = {
      {{"t1"}, {}, {}},
      {{"u"}, {}, {}},
      {{"U"}, {}, {"U"}},
      {{"u"}, {"a"}, {"u"}},
      {{"t1"}, {"a"}, {}},
      {{}, {}, {}},
      {{"x"}, {"empty"}, {"x"}},
      {{"x", "t1", "y", "u"}, {}, {"x", "y"}},
      {{"t1", "u"}, {"b", "empty"}, {"t1"}},
  };
  connection.databases = {"a", "b", "empty"};
  AddTable("a", "t1", 1);
  AddTable("b", "u", 1);
  for (const Case& c : cases) {
    RunReporter fresh(false);
    DumpContext scoped{connection, sink, fresh, {}};
    scoped.settings.selection = {c.databases, c.tables, {}};
    connection.SelectDatabase(SingleDatabase(scoped.settings.selection));
    console.clear();
    Captured([&] { BackupScope(scoped, &snapshot); });
    // One failure is counted per unmatched name: x, t1, y and u over every database give 2, for x
    // and y.
    EXPECT_EQ(fresh.FailureCount(), static_cast<int>(c.notFound.size())) << c.tables.size();
    Names messages;
    for (const std::string& table : c.notFound) messages.push_back("Not found table " + table);
    // The minimum keeps the start of the range inside the vector when fewer lines were printed
    // than expected; the comparison then fails in the normal way.
    const Names tail(console.end() - std::min(console.size(), messages.size()), console.end());
    EXPECT_EQ(tail, messages);
    if (!c.notFound.empty()) {
      // The log grows from case to case, so only its last line belongs to this one with certainty.
      EXPECT_EQ(LogTexts("error.log").back(), "ERROR TABLE: not found " + c.notFound.back());
    }
  }
}

TEST_F(TraversalTest, SeveralDatabasesInTheOrderGivenAndExclusionsLeaveTheirMatchesOut) {
  using Names = std::vector<std::string>;
  // The vector gets its full size first, because each pattern is parsed into an existing element.
  const auto patterns = [](const Names& texts) {
    std::vector<NamePattern> parsed(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(ParseNamePattern(texts[i], &parsed[i]));
    return parsed;
  };
  struct Case {
    Names databases;
    Names excludes;
    Names paths;
    Names notices;  // "Not excluded" messages
  };
  const Case cases[] = {
      {{"b", "a.b"}, {}, {"b/t.sql", "b/t.x.sql", "a.b/t.sql", "a.b/%25.sql"}, {}},
      // The first dot separates: table b of a database a.
      {{},
       {"a.b"},
       {"a.b/t.sql", "a.b/%25.sql", "b/t.sql", "b/t.x.sql", "c*/t.sql", "\xc3\xa9/t.sql"},
       {"Not excluded: nothing matches a.b"}},
      {{}, {"a\\.b", "*\\*", "b.t\\.x"}, {"b/t.sql", "\xc3\xa9/t.sql"}, {}},
      {{}, {"?"}, {"a.b/t.sql", "a.b/%25.sql", "c*/t.sql", "\xc3\xa9/t.sql"}, {}},
      {{}, {"??"}, {"a.b/t.sql", "a.b/%25.sql", "b/t.sql", "b/t.x.sql"}, {}},  // bytes, not characters
      {{}, {"*.t*", "a\\.b.*%"}, {}, {}},
      {{"b"}, {"b.t?x", "nothing", "a*"}, {"b/t.sql"}, {"Not excluded: nothing matches nothing",
                                                         "Not excluded: nothing matches a*"}},
      {{"b", "c*"}, {"b"}, {"c*/t.sql"}, {}},
  };
  connection.databases = {"a.b", "b", "c*", "\xc3\xa9"};
  AddTable("a.b", "t", 1);
  AddTable("a.b", "%", 1);
  AddTable("b", "t", 1);
  AddTable("b", "t.x", 1);
  AddTable("c*", "t", 1);
  AddTable("\xc3\xa9", "t", 1);
  for (const Case& c : cases) {
    sink.scripts.clear();
    console.clear();
    RunReporter fresh(false);
    DumpContext scoped{connection, sink, fresh, {}};
    scoped.settings.selection = {c.databases, {}, patterns(c.excludes)};
    connection.SelectDatabase(SingleDatabase(scoped.settings.selection));
    Captured([&] { BackupScope(scoped, &snapshot); });
    const std::string label = c.excludes.empty() ? c.databases[0] : c.excludes[0];
    EXPECT_EQ(ScriptPaths(), c.paths) << label;
    Names notices;
    // The other console lines depend on the tables backed up, so only the notices are kept. A
    // pattern is held against the databases in scope: a* gets a notice when only b is backed up,
    // although a.b exists.
    for (const std::string& message : console) {
      if (message.rfind("Not excluded", 0) == 0) notices.push_back(message);
    }
    EXPECT_EQ(notices, c.notices) << label;
    // An exclusion that matches nothing is a notice and does not fail the run.
    EXPECT_EQ(fresh.FailureCount(), 0) << label;
  }
}

// The database gone has a table of its own, so the missing script comes from the failed selection
// and not from an empty list. The walk goes on to the next database, and no heading is printed for
// the skipped one.
TEST_F(TraversalTest, ADatabaseThatCannotBeSelectedIsSkipped) {
  connection.databases = {"db", "gone", "last"};
  connection.unselectable = {"gone"};
  AddTable("db", "t", 1);
  AddTable("gone", "g", 1);
  AddTable("last", "u", 1);
  Captured([&] { BackupAllDatabases(context); });
  // Listing after the failed selection would name db's tables again, under gone.
  const std::vector<std::string> paths = {"db/t.sql", "last/u.sql"};
  EXPECT_EQ(ScriptPaths(), paths);
  const std::vector<std::string> messages = {"\nBackup database: db", "Backup table: t", "Not select database gone",
                                             "\nBackup database: last", "Backup table: u"};
  EXPECT_EQ(console, messages);
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{"ERROR SELECT DATABASE: gone"});
  EXPECT_EQ(reporter.FailureCount(), 1);
}

// The error log gets the library's text alone, while the console line also says what could not be
// listed.
TEST_F(TraversalTest, FailedListingsAreReportedWithTheLibrarysText) {
  connection.listingFails = true;
  connection.listingError = {1044, "Access denied"};
  Captured([&] { BackupAllDatabases(context); });
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{"Access denied"});
  EXPECT_EQ(console, std::vector<std::string>{"Not list databases: Access denied"});

  Captured([&] { BackupDatabase(context, "db"); });
  const std::vector<std::string> messages = {"Not list tables of database db: Access denied",
                                             "Not found tables in database db"};
  EXPECT_EQ(console, messages);
  EXPECT_EQ(LogTexts("error.log").back(), "Access denied");
  // Each failed listing counts once; the message about a database without tables adds nothing.
  EXPECT_EQ(reporter.FailureCount(), 2);
}

// The cut table is reported by itself and is therefore not repeated among what was not backed up.
// The rest of the current database is named table by table, while c appears as a whole because its
// tables were not listed yet. The two failures are the cut table and the lost connection.
TEST_F(TraversalTest, ALostConnectionIsReportedOnceWithWhatWasNotBackedUp) {
  connection.databases = {"a", "b", "c"};
  AddTable("a", "t1", 1);
  AddTable("b", "u1", 3);
  AddTable("b", "u2", 1);
  AddTable("b", "u3", 1);
  AddTable("c", "v", 1);
  // The server goes away in the middle of b.u1's rows: every later
  // statement fails with "gone away".
  connection.breaksAfter["SELECT CONCAT('INSERT IGNORE `u1` VALUES (',QUOTE(`id`),');') FROM `u1`"] = 1;
  connection.goneAfterBreak = true;
  Captured([&] { BackupScope(context, &snapshot); });
  const std::vector<std::string> paths = {"a/t1.sql", "b/u1.sql (incomplete)"};
  EXPECT_EQ(ScriptPaths(), paths);
  const std::vector<std::string> tail(console.end() - 2, console.end());
  const std::vector<std::string> expected = {
      "Not complete table u1: Lost connection to server during query",
      "Connection lost: Server has gone away; not backed up: `b`.`u2`, `b`.`u3`, `c`"};
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(LogTexts("error.log").back(), "ERROR CONNECTION: Server has gone away; not backed up: `b`.`u2`, `b`.`u3`, `c`");
  EXPECT_EQ(reporter.FailureCount(), 2);
}

// The query for b breaks without taking the connection along, so later tables can still be read.
// The sink refuses to open c's script, which leaves no script and no manifest record for it, and d
// is still written. The reporter ends with one failure in all.
TEST_F(TraversalTest, AFailedTableLeavesTheOthersAndIsMarkedIncomplete) {
  AddTable("db", "a", 1);
  AddTable("db", "b", 3);
  AddTable("db", "c", 1);
  connection.breaksAfter["SELECT CONCAT('INSERT IGNORE `b` VALUES (',QUOTE(`id`),');') FROM `b`"] = 1;
  sink.unopenable = {"db/c.sql"};
  AddTable("db", "d", 1);
  connection.currentDatabase = "db";
  Captured([&] { BackupDatabase(context, "db"); });
  const std::vector<std::string> paths = {"db/a.sql", "db/b.sql (incomplete)", "db/d.sql"};
  EXPECT_EQ(ScriptPaths(), paths);
  EXPECT_EQ(reporter.FailureCount(), 1);
  // The manifest's records: the cut table with the rows it has.
  std::vector<std::string> records;
  for (const ManifestScript& script : sink.Placed()) {
    records.push_back(script.path + " " + script.database + "." + script.name + " " + std::to_string(script.rows) +
                      (script.completed ? "" : " incomplete"));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"db/a.sql db.a 1", "db/b.sql db.b 1 incomplete", "db/d.sql db.d 1"}));
}

// The savepoint is set once, right after the snapshot starts. Rolling back to it keeps both the
// snapshot and the savepoint, so the next table can use it again, and MySQL releases the metadata
// locks taken since. Each database has a single table here, which is why the columns come from
// SHOW.
TEST_F(TraversalTest, OneSnapshotForTheRunWithOneSavepointThatEachTableRollsBackTo) {
  connection.databases = {"a", "b"};
  AddTable("a", "t", 1);
  AddTable("b", "u", 1);
  Captured([&] { BackupScope(context, &snapshot); });
  std::vector<std::string> transaction;
  // Only statements with these beginnings are compared, in the order sent. A transaction constant
  // that began with another word would be dropped here and the comparison would fail.
  for (const std::string& statement : connection.statements) {
    if (statement.rfind("START", 0) == 0 || statement.rfind("SAVEPOINT", 0) == 0 ||
        statement.rfind("ROLLBACK", 0) == 0 || statement.rfind("SHOW", 0) == 0 ||
        statement.rfind("SELECT COUNT", 0) == 0) {
      transaction.push_back(statement);
    }
  }
  const std::vector<std::string> expected = {
      kStartSnapshot, kTableSavepoint,
      "SHOW FULL COLUMNS FROM `t` FROM `a`", "SELECT COUNT(*) FROM `t`", kTableRollback,
      "SHOW FULL COLUMNS FROM `u` FROM `b`", "SELECT COUNT(*) FROM `u`", kTableRollback,
      kEndSnapshot};
  EXPECT_EQ(transaction, expected);
}

TEST_F(TraversalTest, TheTablesOfADatabaseAreListedInOneQueryWhereThatIsWorthIt) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names tables;  // the -t values
    Names listings;  // the column listings run, "db" for the database's
  };
  // With 33 tables in the list, three wanted ones are enough for the database's listing and two
  // are not. When every table is wanted, gone is missing from that listing and is asked for on its
  // own afterwards.
  const Case cases[] = {
      {"every table", {}, {"db", "gone"}},
      {"3 of 33 tables", {"t1", "t2", "t3"}, {"db"}},
      {"one table", {"t1"}, {"t1"}},
      // Listing them alone costs less.
      {"2 of 33 tables", {"t1", "t2"}, {"t1", "t2"}},
  };
  for (int i = 1; i <= 32; ++i) AddTable("db", "t" + std::to_string(i), 1);
  // Listed by the server, yet not shown by the database's listing (a view
  // the server cannot open, a table made since).
  connection.tables["db"].push_back("gone");
  connection.queryErrors["SHOW FULL COLUMNS FROM `gone` FROM `db`"] = {1146, "Table 'db.gone' doesn't exist"};
  connection.currentDatabase = "db";
  for (const Case& c : cases) {
    connection.statements.clear();
    context.settings.selection.tables = c.tables;
    Captured([&] { BackupDatabase(context, "db"); });
    Names listings;
    for (const std::string& statement : connection.statements) {
      if (statement == DatabaseColumnsQuery("db")) listings.push_back("db");
      if (statement.rfind("SHOW FULL COLUMNS FROM `", 0) == 0) {
        // The text up to and including the opening backquote is 24 bytes long, so the name starts
        // at 24 and runs to the next backquote.
        listings.push_back(statement.substr(24, statement.find('`', 24) - 24));
      }
    }
    EXPECT_EQ(listings, c.listings) << c.name;
  }
}

// The same tables are backed up once with the database's listing available and once with it
// refused, and the outcomes are compared. The columns cover a doubled backquote, character and
// binary types, a float, and generated and invisible columns.
TEST_F(TraversalTest, TheDatabasesListingWritesWhatEachTablesOwnWrites) {
  // Each case: a column as both listings describe it.
  struct Column {
    const char* name;
    const char* type;
    std::optional<std::string> collation;
    const char* extra;
  };
  const Column columns[] = {
      {"id", "int(11)", std::nullopt, ""},
      {"t`\xc3\xa4", "varchar(5)", "latin1_swedish_ci", ""},
      {"b", "varbinary(8)", std::nullopt, ""},
      {"f", "float", std::nullopt, ""},
      {"g", "int(11)", std::nullopt, "VIRTUAL GENERATED"},
      {"h", "text", "utf8mb4_general_ci", "INVISIBLE"},
  };
  // The two names differ only in case, so the rows of the shared listing must be told apart byte
  // for byte or the columns of both would end up in one table.
  connection.tables["db"] = {"T", "t"};
  for (const std::string table : {"T", "t"}) {
    std::vector<FakeRow>& own = connection.answers["SHOW FULL COLUMNS FROM `" + table + "` FROM `db`"];
    int position = 0;
    for (const Column& column : columns) {
      own.push_back({column.name, column.type, column.collation, "YES", "", std::nullopt, column.extra});
      connection.answers[DatabaseColumnsQuery("db")].push_back(
          {"db", table, std::to_string(++position), column.name, column.type, column.collation, column.extra});
    }
    // Answers are found here by how a statement begins, which spares spelling out the long row
    // queries. The client-quoted answer needs six values, one per column.
    connection.answersByPrefix["SELECT COUNT(*) FROM `" + table] = {{"1"}};
    connection.answersByPrefix["SELECT CONCAT('INSERT IGNORE `" + table] = {{"INSERT ...;"}};
    connection.answersByPrefix["SELECT `id`"] = {{"1", "a", "b", "1.5", "2", "h"}};
  }
  connection.currentDatabase = "db";
  struct Written {
    std::vector<std::string> scripts, console, errors, statements;
  };
  // Collects everything one run leaves behind. Of the statements only the row queries are kept,
  // because the listing queries are meant to differ.
  const auto run = [&](bool clientQuoting) {
    sink.scripts.clear();
    connection.statements.clear();
    context.settings.clientQuoting = clientQuoting;
    Captured([&] { BackupDatabase(context, "db"); });
    Written written{{}, console, LogTexts("error.log"), {}};
    for (const auto& script : sink.scripts) written.scripts.push_back(script.path + "\n" + script.bytes);
    for (const std::string& statement : connection.statements) {
      if (statement.rfind("SELECT CONCAT", 0) == 0 || statement.rfind("SELECT `", 0) == 0) {
        written.statements.push_back(statement);
      }
    }
    return written;
  };
  for (const bool clientQuoting : {false, true}) {
    const Written together = run(clientQuoting);
    connection.answers.erase(DatabaseColumnsQuery("db"));
    // With the database's listing refused, the run falls back to asking for each table's own
    // columns.
    connection.queryErrors[DatabaseColumnsQuery("db")] = {1064, "refused"};
    const Written alone = run(clientQuoting);
    EXPECT_EQ(together.scripts, alone.scripts) << clientQuoting;
    EXPECT_EQ(together.console, alone.console) << clientQuoting;
    // The fallback is silent: the refused listing leaves no line in the error log.
    EXPECT_EQ(together.errors, alone.errors) << clientQuoting;
    EXPECT_EQ(together.statements, alone.statements) << clientQuoting;
    // The size is checked before the first script is indexed, and the text below shows that the
    // comparison was not between two empty results.
    ASSERT_EQ(together.scripts.size(), 2u);
    EXPECT_NE(together.scripts[0].find("CREATE TABLE IF NOT EXISTS `T` (`id` int(11),`t``\xc3\xa4` varchar(5),"),
              std::string::npos);
  }
}

// The answers exist only under the qualified name, so a row or count query with the bare table
// name would find none and the script could not be completed.
TEST_F(TraversalTest, QualifiedTablesNameTheirDatabaseInTheRowQueries) {
  AddTable("db", "t", 2, "`db`.`t`");
  connection.currentDatabase = "db";
  context.settings.useBaseName = true;
  Captured([&] { BackupDatabase(context, "db"); });
  ASSERT_EQ(sink.scripts.size(), 1u);
  EXPECT_TRUE(sink.scripts[0].complete);
  EXPECT_EQ(reporter.FailureCount(), 0);
}

}  // namespace
