/*
 * Checks full-schema dumps: the order in which a database's objects are listed, and the exact
 * script written for tables, triggers, views, sequences, routines and events. Each test scripts
 * the server's answers by statement text, runs the listing or a backup against the fixture's
 * context, and then compares the scripts in the sink, the console, the logs and the statements
 * sent. The listing comes first in a real run, since its kinds and engine notes decide how each
 * object is written. Failure tests also check that the script is left incomplete and the session
 * is put back.
 */
#include "dump/schema_objects.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dump/object_statements.h"
#include "dump/table_backup.h"
#include "dump/traversal.h"
#include "dump_fixture.h"

namespace {

// The query constants here are keys into the connection's answers, so they must equal the
// statements sent, character for character. A changed query finds no answer and fails as if the
// server had refused it.
const char kSchemata[] =
    "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
    "SCHEMA_NAME = 'db'";
// The character set and collation are those the fixture answers to kSchemata, so the two must
// change together.
const char kHead[] =
    "CREATE DATABASE IF NOT EXISTS `db` CHARACTER SET latin1 COLLATE latin1_swedish_ci;\n"
    "USE `db`;\n";
// Triggers of one event and timing fire in the order they were created unless told otherwise, so
// ACTION_ORDER must be the last sort key for a restore to keep that order.
const char kTriggersOfT[] =
    "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = 'db' AND "
    "EVENT_OBJECT_TABLE = 't' ORDER BY EVENT_MANIPULATION, ACTION_TIMING, ACTION_ORDER";
// FIELD ranks the kinds by hand: a package body can be created only after its package, which
// sorting by name alone would not ensure.
const char kRoutinesOfDb[] =
    "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'db' ORDER BY "
    "FIELD(ROUTINE_TYPE, 'FUNCTION', 'PROCEDURE', 'PACKAGE', 'PACKAGE BODY'), ROUTINE_NAME";
const char kEventsOfDb[] =
    "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'db' ORDER BY EVENT_NAME";
// One count covers both routines and events, because they share one script. Only zero or not
// matters to the listing: 0 gives no routines entry, 1 or 2 gives one.
const char kHasRoutines[] =
    "SELECT COUNT(*) FROM (SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'db' UNION "
    "ALL SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'db') AS objects";
// Tables of these engines get their definition dumped but not their rows.
const char kRowsElsewhereOfDb[] =
    "SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND ENGINE IN "
    "('MRG_MyISAM', 'FEDERATED', 'CONNECT', 'SPIDER', 'BLACKHOLE', 'OQGRAPH', 'SPHINX') AND TABLE_SCHEMA = 'db'";
const char kViewsOfDb[] =
    "SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'db'";

std::string Settings() { return std::string(kFullSchemaSessionSettings) + ";\n"; }

// The session's values are kept in user variables before the trigger's own sql_mode takes effect,
// so that kTriggerClosing can restore them. The mode is the one the scripted SHOW CREATE TRIGGER
// answers give.
const char kTriggerKeeping[] =
    "SET @quorlin_sql_mode=@@sql_mode, @quorlin_client=@@character_set_client, "
    "@quorlin_collation=@@collation_connection, sql_mode='STRICT_ALL_TABLES';\n";
// These values come from the trigger's own answer, not from the database's defaults. They follow
// the DROP and precede the CREATE, which is the statement that records them.
const char kTriggerSetting[] = "SET character_set_client='latin1', collation_connection='latin1_swedish_ci';\n";
// Must undo everything that kTriggerKeeping and kTriggerSetting change, or the next trigger would
// keep the wrong values as the session's own.
const char kTriggerClosing[] =
    "SET sql_mode=@quorlin_sql_mode, character_set_client=@quorlin_client, "
    "collation_connection=@quorlin_collation;\n";

class SchemaObjectsTest : public DumpTest {
 protected:
  // Every test starts with full schema on and no table whose rows are elsewhere. The empty answer
  // is needed, as a missing one would make that query fail.
  SchemaObjectsTest() {
    context.settings.fullSchema = true;
    connection.answers[kSchemata] = {{"latin1", "latin1_swedish_ci"}};
    connection.answers[kRowsElsewhereOfDb] = {};
  }

  // Turns the listing into short texts, so one comparison checks kind, name and order. The kinds
  // array is indexed by the enum's value and must follow its order. "routines" has no trailing
  // space because that entry's name is empty.
  std::vector<std::string> Names(const std::vector<ListedObject>& objects) {
    std::vector<std::string> names;
    for (const ListedObject& object : objects) {
      const char* kinds[] = {"table ", "view ", "sequence ", "routines"};
      names.push_back(kinds[static_cast<int>(object.kind)] + object.name);
    }
    return names;
  }

  // Statements sent, from the first that starts with prefix.
  std::vector<std::string> SentFrom(const std::string& prefix) {
    // If no statement starts with the prefix, the result is empty, so check the size before
    // indexing into it.
    auto first = std::find_if(connection.statements.begin(), connection.statements.end(),
                              [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    return std::vector<std::string>(first, connection.statements.end());
  }
};

}  // namespace

TEST_F(SchemaObjectsTest, ListingPutsViewsLastEachAfterTheViewsItReads) {
  // The names are chosen so that the server's order is the wrong one for views: a_top reads b_mid,
  // which reads c_base. A system-versioned table must be listed as a plain table.
  connection.answers["SHOW FULL TABLES"] = {
      {"a_top", "VIEW"}, {"b_mid", "VIEW"}, {"c_base", "VIEW"}, {"s", "SEQUENCE"}, {"t", "BASE TABLE"},
      {"vt", "SYSTEM VERSIONED"}};
  connection.answers[kViewsOfDb] = {
      {"a_top", "select `db`.`b_mid`.`x` AS `x` from `db`.`b_mid`"},
      {"b_mid", "select `db`.`c_base`.`x` AS `x` from `db`.`c_base` where 'a_top' <> ''"},
      {"c_base", "select `db`.`t`.`x` AS `x` from `db`.`t`"}};
  connection.answers[kHasRoutines] = {{"2"}};
  std::vector<ListedObject> objects;
  ASSERT_TRUE(ListSchemaObjects(context, "db", &objects));
  // Routines come before the views, which may call functions.
  EXPECT_EQ(Names(objects), (std::vector<std::string>{"sequence s", "table t", "table vt", "routines",
                                                       "view c_base", "view b_mid", "view a_top"}));

  // Views that name each other (one only inside a literal) keep listing order.
  connection.answers[kViewsOfDb] = {{"a_top", "select 'x' from `db`.`b_mid`"},
                                    {"b_mid", "select '`db`.`a_top`' from `db`.`t`"}};
  connection.answers["SHOW FULL TABLES"] = {{"a_top", "VIEW"}, {"b_mid", "VIEW"}};
  connection.answers[kHasRoutines] = {{"0"}};
  // The same vector is passed again and must end up with just the two views, so the listing
  // replaces old contents and does not append.
  ASSERT_TRUE(ListSchemaObjects(context, "db", &objects));
  EXPECT_EQ(Names(objects), (std::vector<std::string>{"view a_top", "view b_mid"}));
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(SchemaObjectsTest, ATableSettingListsNoRoutines) {
  context.settings.selection.tables = {"t"};
  connection.answers["SHOW FULL TABLES"] = {{"t", "BASE TABLE"}};
  std::vector<ListedObject> objects;
  ASSERT_TRUE(ListSchemaObjects(context, "db", &objects));
  EXPECT_EQ(Names(objects), std::vector<std::string>{"table t"});
  // The question must not even be sent: a missing entry alone could also come from an answer of
  // zero.
  EXPECT_EQ(std::count(connection.statements.begin(), connection.statements.end(), kHasRoutines), 0);
}

TEST_F(SchemaObjectsTest, TableScriptHoldsTheServersStatementNamedColumnsAndTriggersAfterTheRows) {
  // With client quoting the rows arrive as plain column values and are escaped here, so it's
  // becomes 'it\'s' and a null becomes NULL without quotes.
  context.settings.clientQuoting = true;
  // Two columns force a column list: g is generated and cannot be given a value, and h is
  // invisible, so an INSERT without names would skip it. Hence only id and h are selected and
  // inserted.
  connection.answers["SHOW FULL COLUMNS FROM `t` FROM `db`"] = {
      {"id", "int(11)", std::nullopt, "NO", "PRI", std::nullopt, "auto_increment"},
      {"g", "int(11)", std::nullopt, "YES", "", std::nullopt, "VIRTUAL GENERATED"},
      {"h", "text", "latin1_swedish_ci", "YES", "", std::nullopt, "INVISIBLE"}};
  connection.answers["SHOW CREATE TABLE `db`.`t`"] = {
      {"t", "CREATE TABLE `t` (\n  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `g` int(11) GENERATED ALWAYS AS "
            "(`id` * 2) VIRTUAL,\n  `h` text INVISIBLE,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB AUTO_INCREMENT=9"}};
  connection.answers["SELECT COUNT(*) FROM `t`"] = {{"2"}};
  connection.answers["SELECT `id`,`h` FROM `t`"] = {{"0", "it's"}, {"8", std::nullopt}};
  connection.answers[kTriggersOfT] = {{"before"}, {"after"}};
  // This body contains ;; inside a literal, so the script must choose $$ as its delimiter. The
  // second trigger has only single semicolons and keeps ;; as its delimiter.
  connection.answers["SHOW CREATE TRIGGER `db`.`before`"] = {
      {"before", "STRICT_ALL_TABLES", "CREATE DEFINER=`u`@`%` TRIGGER `before` BEFORE INSERT ON `t` FOR EACH ROW "
       "SET NEW.h = ';;'", "latin1", "latin1_swedish_ci", "latin1_swedish_ci", std::nullopt}};
  connection.answers["SHOW CREATE TRIGGER `db`.`after`"] = {
      {"after", "STRICT_ALL_TABLES", "CREATE DEFINER=`u`@`%` TRIGGER `after` AFTER INSERT ON `t` FOR EACH ROW\n"
       "BEGIN\n  INSERT INTO log VALUES (1);\nEND", "latin1", "latin1_swedish_ci", "latin1_swedish_ci",
       std::nullopt}};
  Captured([&] { EXPECT_TRUE(BackupTable(context, "db", ListedObject{"t"})); });
  ASSERT_EQ(sink.scripts.size(), 1u);
  EXPECT_TRUE(sink.scripts[0].complete);
  // The whole script is compared byte for byte, so order counts too. The server's multi-line
  // CREATE TABLE is folded to one line, while trigger bodies keep their line breaks. Triggers come
  // after the inserts, so filling a new table does not fire them.
  EXPECT_EQ(sink.scripts[0].bytes,
            Settings() + kHead +
                "CREATE TABLE IF NOT EXISTS `t` (`id` int(11) NOT NULL AUTO_INCREMENT, `g` int(11) GENERATED ALWAYS "
                "AS (`id` * 2) VIRTUAL, `h` text INVISIBLE, PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=9;\n"
                "INSERT IGNORE `t` (`id`,`h`) VALUES ('0','it\\'s');\n"
                "INSERT IGNORE `t` (`id`,`h`) VALUES ('8',NULL);\n" +
                // Each kind and timing in the order listed, which is the order they fire.
                kTriggerKeeping + "DROP TRIGGER IF EXISTS `before`;\n" + kTriggerSetting +
                "DELIMITER $$\n"
                "CREATE DEFINER=`u`@`%` TRIGGER `before` BEFORE INSERT ON `t` FOR EACH ROW SET NEW.h = ';;'\n$$\n"
                "DELIMITER ;\n" + kTriggerClosing + kTriggerKeeping + "DROP TRIGGER IF EXISTS `after`;\n" +
                kTriggerSetting +
                "DELIMITER ;;\n"
                "CREATE DEFINER=`u`@`%` TRIGGER `after` AFTER INSERT ON `t` FOR EACH ROW\nBEGIN\n"
                "  INSERT INTO log VALUES (1);\nEND\n;;\n"
                "DELIMITER ;\n" + kTriggerClosing);
  // Stored programs are read in the bytes they were created in, and the
  // connection reads rows in utf8mb4 again right after.
  const std::vector<std::string> sent = SentFrom("SHOW CREATE TRIGGER `db`.`before`");
  // Guards the index below: the statement right after the first trigger's SHOW CREATE must be the
  // switch back to utf8mb4.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1], "SET SESSION character_set_results = utf8mb4");
  EXPECT_EQ(SentFrom("SET SESSION character_set_results = binary").front(),
            "SET SESSION character_set_results = binary");
  const std::vector<std::string> log = LogTexts("quorlin.log");
  for (const char* query : {kSchemata, "SHOW CREATE TABLE `db`.`t`", kTriggersOfT, "SHOW CREATE TRIGGER `db`.`after`"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), std::string("EXECUTE QUERY:\t") + query), log.end()) << query;
  }
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(SchemaObjectsTest, ATableWhoseRowsAreElsewhereIsWrittenWithoutRowsAndANotice) {
  connection.answers["SHOW FULL TABLES"] = {{"b", "BASE TABLE"}, {"m", "BASE TABLE"}};
  // The engine name from this answer ends up in rowsElsewhere of the matching table; b is not in
  // it and keeps an empty string, meaning its rows are dumped.
  connection.answers[kRowsElsewhereOfDb] = {{"m", "MRG_MyISAM"}};
  connection.answers[kHasRoutines] = {{"0"}};
  std::vector<ListedObject> objects;
  ASSERT_TRUE(ListSchemaObjects(context, "db", &objects));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].rowsElsewhere, "");
  EXPECT_EQ(objects[1].rowsElsewhere, "MRG_MyISAM");

  connection.answers["SHOW FULL COLUMNS FROM `m` FROM `db`"] = {{"a", "int(11)", std::nullopt, "YES", "", std::nullopt, ""}};
  connection.answers["SHOW CREATE TABLE `db`.`m`"] = {
      {"m", "CREATE TABLE `m` (\n  `a` int(11) DEFAULT NULL\n) ENGINE=MRG_MyISAM UNION=(`b`)"}};
  // An empty answer means the table has no triggers. Triggers are still asked for, although the
  // rows are skipped.
  connection.answers["SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = 'db' AND "
                     "EVENT_OBJECT_TABLE = 'm' ORDER BY EVENT_MANIPULATION, ACTION_TIMING, ACTION_ORDER"] = {};
  // No row query has an answer: reading the rows would fail the script.
  Captured([&] { EXPECT_TRUE(BackupTable(context, "db", objects[1])); });
  ASSERT_EQ(sink.scripts.size(), 1u);
  EXPECT_TRUE(sink.scripts[0].complete);
  EXPECT_EQ(sink.scripts[0].bytes, Settings() + kHead +
                                       "CREATE TABLE IF NOT EXISTS `m` (`a` int(11) DEFAULT NULL) ENGINE=MRG_MyISAM "
                                       "UNION=(`b`);\n");
  // The skipped rows are told on the console only: they count as no failure and leave error.log
  // empty, and the script is still complete.
  EXPECT_EQ(console, std::vector<std::string>{
                         "Not written rows of table m: its engine MRG_MyISAM keeps them in other tables or outside "
                         "this server"});
  EXPECT_EQ(reporter.FailureCount(), 0);
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{});
}

TEST_F(SchemaObjectsTest, AHiddenOrUnreadableDefinitionFailsTheScript) {
  connection.answers["SHOW FULL COLUMNS FROM `t` FROM `db`"] = {
      {"id", "int(11)", std::nullopt, "NO", "", std::nullopt, ""}};
  connection.answers["SHOW CREATE TABLE `db`.`t`"] = {{"t", "CREATE TABLE `t` (\n  `id` int(11) NOT NULL\n)"}};
  connection.answers["SELECT COUNT(*) FROM `t`"] = {{"0"}};
  // Without client quoting the server builds each INSERT itself. The table has no rows, so the run
  // reaches the trigger, the one step meant to fail.
  connection.answers["SELECT CONCAT('INSERT IGNORE `t` VALUES (',QUOTE(`id`),');') FROM `t`"] = {};
  connection.answers[kTriggersOfT] = {{"tr"}};
  // The two passes fail differently: first the query succeeds but the definition is null, then the
  // query has no answer at all. Both must be reported as a trigger that was not read.
  for (const bool hidden : {true, false}) {
    if (hidden) {
      connection.answers["SHOW CREATE TRIGGER `db`.`tr`"] = {
          {"tr", "", std::nullopt, "utf8mb4", "utf8mb4_general_ci", "latin1_swedish_ci", std::nullopt}};
    } else {
      connection.answers.erase("SHOW CREATE TRIGGER `db`.`tr`");
    }
    // A new reporter for each pass lets the failure count be exactly 1 both times. The new context
    // starts with default settings, so full schema must be switched on again. Connection and sink
    // carry over, which is why the checks look at the last entries.
    RunReporter fresh(true);
    DumpContext scoped{connection, sink, fresh, {}};
    scoped.settings.fullSchema = true;
    Captured([&] { EXPECT_FALSE(BackupTable(scoped, "db", ListedObject{"t"})); });
    EXPECT_FALSE(sink.scripts.back().complete);
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back().rfind("Not read trigger tr of table t: ", 0), 0u) << console.back();
    if (hidden) {
      EXPECT_NE(console.back().find("does not show its definition"), std::string::npos);
    }
    // Cleanup must happen after a failure too: first the result character set goes back to
    // utf8mb4, then the table's rollback is sent. Otherwise later rows on this connection would be
    // read as binary.
    EXPECT_EQ(connection.statements.back(), kTableRollback);
    EXPECT_EQ(connection.statements[connection.statements.size() - 2], "SET SESSION character_set_results = utf8mb4");
    EXPECT_EQ(fresh.FailureCount(), 1);
  }
}

TEST_F(SchemaObjectsTest, ViewSequenceAndRoutinesScripts) {
  connection.answers["SHOW CREATE VIEW `db`.`v`"] = {
      {"v", "CREATE ALGORITHM=UNDEFINED DEFINER=`u`@`%` SQL SECURITY INVOKER VIEW `v` AS select 'a;b' AS `c`",
       "latin1", "latin1_swedish_ci"}};
  connection.answers["SHOW CREATE SEQUENCE `db`.`s`"] = {
      {"s", "CREATE SEQUENCE `s` start with 1 minvalue 1 maxvalue 100 increment by 1 nocache nocycle ENGINE=InnoDB"}};
  // The sequence's next value is 42 and it has not cycled. The script turns this into SETVAL(`s`,
  // 42, 0, 0), where the first 0 marks 42 as not yet used, so the restored sequence gives 42 next;
  // a 1 there would make it skip to 43.
  connection.answers["SELECT next_not_cached_value, cycle_count FROM `db`.`s`"] = {{"42", "0"}};
  connection.answers[kRoutinesOfDb] = {{"FUNCTION", "f"}, {"PROCEDURE", "p"}};
  connection.answers[kEventsOfDb] = {{"e"}};
  // The text ends in a # comment that itself holds ;;, which tests two things at once: $$ must be
  // chosen, and it must stand on a line of its own.
  connection.answers["SHOW CREATE FUNCTION `db`.`f`"] = {
      {"f", "", "CREATE DEFINER=`u`@`%` FUNCTION `f`() RETURNS int(11)\nRETURN 1 # one;;", "utf8mb4", "utf8mb4_general_ci",
       "latin1_swedish_ci"}};
  connection.answers["SHOW CREATE PROCEDURE `db`.`p`"] = {
      {"p", "ANSI_QUOTES", "CREATE DEFINER=`u`@`%` PROCEDURE `p`()\nBEGIN\n  SELECT ';;';\nEND", "utf8mb4",
       "utf8mb4_general_ci", "latin1_swedish_ci"}};
  // Events have an extra column, the time zone. The STARTS time is written without a zone, so the
  // script must set +05:30 before creating the event or it would start at another moment.
  connection.answers["SHOW CREATE EVENT `db`.`e`"] = {
      {"e", "", "+05:30", "CREATE DEFINER=`u`@`%` EVENT `e` ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' "
       "ON COMPLETION NOT PRESERVE DISABLE DO SELECT 1", "utf8mb4", "utf8mb4_general_ci", "latin1_swedish_ci"}};

  // The routines entry has no name of its own; it stands for all routines and events of the
  // database, and they go into a single script.
  for (const ListedObject& object : {ListedObject{"v", ObjectKind::kView}, ListedObject{"s", ObjectKind::kSequence},
                                     ListedObject{"", ObjectKind::kRoutines}}) {
    Captured([&] { EXPECT_TRUE(BackupObject(context, "db", object)); });
  }
  ASSERT_EQ(sink.scripts.size(), 3u);
  EXPECT_EQ(sink.scripts[0].path, "db/v.sql");
  // The view keeps its own character set and collation around the CREATE, which gains OR REPLACE.
  // No delimiter change is needed, because the semicolon in 'a;b' lies inside a literal.
  EXPECT_EQ(sink.scripts[0].bytes,
            Settings() + kHead +
                "SET @quorlin_client=@@character_set_client, @quorlin_collation=@@collation_connection;\n"
                "SET character_set_client='latin1', collation_connection='latin1_swedish_ci';\n"
                "CREATE OR REPLACE ALGORITHM=UNDEFINED DEFINER=`u`@`%` SQL SECURITY INVOKER VIEW `v` AS select 'a;b' "
                "AS `c`;\n"
                "SET character_set_client=@quorlin_client, collation_connection=@quorlin_collation;\n");
  EXPECT_EQ(sink.scripts[1].path, "db/s.sql");
  EXPECT_EQ(sink.scripts[1].bytes,
            Settings() + kHead +
                "CREATE SEQUENCE IF NOT EXISTS `s` start with 1 minvalue 1 maxvalue 100 increment by 1 nocache "
                "nocycle ENGINE=InnoDB;\n"
                "SELECT SETVAL(`s`, 42, 0, 0);\n");
  EXPECT_EQ(sink.scripts[2].path, "db/%routines.sql");
  const std::string& routines = sink.scripts[2].bytes;
  // The drop statements serve as position marks: functions must come before procedures, and
  // procedures before events.
  const size_t function = routines.find("DROP FUNCTION IF EXISTS `f`;\n");
  const size_t procedure = routines.find("DROP PROCEDURE IF EXISTS `p`;\n");
  const size_t event = routines.find("DROP EVENT IF EXISTS `e`;\n");
  ASSERT_NE(function, std::string::npos);
  EXPECT_LT(function, procedure);
  EXPECT_LT(procedure, event);
  // Even the drop is read in the program's sql_mode: some kinds (packages)
  // are words of one mode only.
  EXPECT_NE(routines.find("sql_mode='ANSI_QUOTES';\nDROP PROCEDURE IF EXISTS `p`;\nSET character_set_client="),
            std::string::npos);
  EXPECT_NE(routines.find("DELIMITER $$\nCREATE DEFINER=`u`@`%` PROCEDURE `p`()\nBEGIN\n  SELECT ';;';\nEND\n$$\n"
                          "DELIMITER ;\n"),
            std::string::npos);
  // A text ending in a comment would take a delimiter on its line with it.
  EXPECT_NE(routines.find("DELIMITER $$\nCREATE DEFINER=`u`@`%` FUNCTION `f`() RETURNS int(11)\nRETURN 1 # one;;\n$$\n"
                          "DELIMITER ;\n"),
            std::string::npos);
  // The event's text has no ;; in it, so the usual delimiter is used, and the zone is set right
  // before it.
  EXPECT_NE(routines.find("time_zone='+05:30';\nDELIMITER ;;\nCREATE DEFINER=`u`@`%` EVENT `e`"), std::string::npos);
  EXPECT_NE(routines.find(", time_zone=@quorlin_time_zone;\n"), std::string::npos);
  for (const MemorySink::Script& script : sink.scripts) EXPECT_TRUE(script.complete) << script.path;
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(SchemaObjectsTest, TraversalNamesRoutinesWhenTheConnectionIsLost) {
  connection.databases = {"db"};
  connection.answers["SHOW FULL TABLES"] = {{"v", "VIEW"}, {"t", "BASE TABLE"}};
  connection.answers[kHasRoutines] = {{"1"}};
  // The count must match the statements sent before the first table. If the run gains or loses one
  // there, the connection drops at another point and the expected texts no longer fit.
  connection.losesAfter = 6;  // the snapshot, its savepoint, its binary-log question, the listing's three
  context.settings.selection.databases = {"db"};
  Captured([&] { BackupScope(context, &snapshot); });
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console[1], "Backup table: t");
  // The server listed v before t, but the work order is t, routines, v. The loss comes during t,
  // so the closing message must name the other two, in that order.
  EXPECT_NE(console.back().find("; not backed up: `db` routines and events, `db`.`v`"), std::string::npos)
      << console.back();
}
