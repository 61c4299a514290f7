/*
 * Checks the text helpers that turn definitions shown by the server into script statements:
 * joining a table onto one line, making a creation repeatable, picking a delimiter, and wrapping
 * an object in its session settings. They work on strings and ObjectSession values, so no server
 * is needed. The session helpers form a sequence of keeping, setting and closing, linked by user
 * variables that the first fills and the last reads.
 */
#include "dump/object_statements.h"

#include <gtest/gtest.h>

TEST(OneLineTableStatementTest, LineBreaksGoOnlyWhereTheServerPutThem) {
  // Each pair holds the definition as shown and the line wanted. A layout break turns into one
  // space, or into nothing just inside the outer parentheses and at the end. A break inside a
  // quoted value must survive as data, so it becomes a backslash escape.
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE `t` (\n  `a` int(11) NOT NULL,\n  PRIMARY KEY (`a`)\n) ENGINE=InnoDB",
       "CREATE TABLE IF NOT EXISTS `t` (`a` int(11) NOT NULL, PRIMARY KEY (`a`)) ENGINE=InnoDB"},
      // A comment's line break, quote and backslash are escapes already; a
      // quoted name keeps its own line break.
      {"CREATE TABLE `we\nird` (\n  `c` int COMMENT 'a\\nb''c\\\\d\"e'\n) COMMENT='x\\r\\n'",
       "CREATE TABLE IF NOT EXISTS `we\nird` (`c` int COMMENT 'a\\nb''c\\\\d\"e') COMMENT='x\\r\\n'"},
      {"CREATE TABLE `t` (\n  `s` varchar(3) DEFAULT 'it\\'s\n  x'\n)",
       "CREATE TABLE IF NOT EXISTS `t` (`s` varchar(3) DEFAULT 'it\\'s\\n  x')"},
      {"CREATE TABLE `t` (\n  `s` text DEFAULT \"q\r\"\n)", "CREATE TABLE IF NOT EXISTS `t` (`s` text DEFAULT \"q\\r\")"},
      {"CREATE TABLE `a``b` (\n  `x` int\n) ENGINE=InnoDB\n PARTITION BY RANGE (`x`)\n(PARTITION `p0` VALUES LESS "
       "THAN (10) ENGINE = InnoDB,\n PARTITION `p1` VALUES LESS THAN MAXVALUE ENGINE = InnoDB)\n",
       "CREATE TABLE IF NOT EXISTS `a``b` (`x` int) ENGINE=InnoDB PARTITION BY RANGE (`x`) (PARTITION `p0` VALUES "
       "LESS THAN (10) ENGINE = InnoDB, PARTITION `p1` VALUES LESS THAN MAXVALUE ENGINE = InnoDB)"},
      {"CREATE TABLE `t` (\n  `b` blob,\n  CONSTRAINT `c` CHECK (`b` <> ';\\n(')\n)",
       "CREATE TABLE IF NOT EXISTS `t` (`b` blob, CONSTRAINT `c` CHECK (`b` <> ';\\n('))"},
  };
  for (const auto& [shown, expected] : cases) {
    std::string statement;
    ASSERT_TRUE(OneLineTableStatement(shown, &statement)) << shown;
    EXPECT_EQ(statement, expected);
    // Only a quoted name may hold a line break.
    EXPECT_EQ(statement.find('\r'), std::string::npos);
  }
  std::string statement;
  // The server shows information_schema's own tables as CREATE TEMPORARY TABLE; such a definition
  // is refused instead of rewritten.
  EXPECT_FALSE(OneLineTableStatement("CREATE TEMPORARY TABLE `TABLES` (\n  `x` int\n)", &statement));
}

TEST(RepeatableStatementTest, OrReplaceAndIfNotExists) {
  std::string statement;
  // OR REPLACE has to come straight after CREATE, ahead of ALGORITHM and DEFINER, or the server
  // cannot parse the statement.
  ASSERT_TRUE(WithOrReplace("CREATE ALGORITHM=UNDEFINED DEFINER=`u`@`%` VIEW `v` AS select 1", &statement));
  EXPECT_EQ(statement, "CREATE OR REPLACE ALGORITHM=UNDEFINED DEFINER=`u`@`%` VIEW `v` AS select 1");
  EXPECT_FALSE(WithOrReplace("SELECT 1", &statement));
  ASSERT_TRUE(SequenceIfNotExists("CREATE SEQUENCE `s` start with 1 nocache", &statement));
  EXPECT_EQ(statement, "CREATE SEQUENCE IF NOT EXISTS `s` start with 1 nocache");
  // Starting with CREATE is not enough here: the object must be a sequence.
  EXPECT_FALSE(SequenceIfNotExists("CREATE TABLE `s` (`a` int)", &statement));
}

TEST(ChooseDelimiterTest, OneThatOccursNowhereInTheStatement) {
  // The order of preference is ;; then $$ then //, and after those ;; with a number that grows
  // until it is free: a statement holding ;;, $$, // and ;;1 gets ;;2. A hit inside a string or a
  // comment counts too, but a single ; or $ does not.
  const std::pair<std::string, std::string> cases[] = {
      {"BEGIN SELECT 1; SELECT ';;'; END", "$$"},
      {"BEGIN SELECT 1; END", ";;"},
      {"BEGIN SELECT 1; END;", ";;"},  // the delimiter has a line of its own
      {"SELECT 1 # ;;", "$$"},
      {"SELECT ';;', '$$'", "//"},
      {"SELECT ';;', '$$', '//'", ";;1"},
      {"SELECT ';;', '$$', '//', ';;1'", ";;2"},
      {"SELECT '$'", ";;"},
      {"SELECT 1 $", ";;"},
  };
  for (const auto& [statement, delimiter] : cases) EXPECT_EQ(ChooseDelimiter(statement), delimiter) << statement;
}

TEST(ObjectSessionTest, KeepsAndPutsBackWhatItChanges) {
  ObjectSession trigger;
  // This flag brings sql_mode into the statements; the view further down leaves it unset and gets
  // none.
  trigger.hasSqlMode = true;
  trigger.sqlMode = "STRICT_TRANS_TABLES,ANSI_QUOTES";
  trigger.characterSetClient = "latin1";
  trigger.collationConnection = "latin1_swedish_ci";
  // The old values are copied ahead of the sql_mode assignment in the same SET, so that the copy
  // holds the mode from before the change.
  EXPECT_EQ(ObjectSessionKeeping(trigger),
            "SET @quorlin_sql_mode=@@sql_mode, @quorlin_client=@@character_set_client, "
            "@quorlin_collation=@@collation_connection, sql_mode='STRICT_TRANS_TABLES,ANSI_QUOTES'");
  // sql_mode is absent because the keeping statement has set it already.
  EXPECT_EQ(ObjectSessionSetting(trigger), "SET character_set_client='latin1', collation_connection='latin1_swedish_ci'");
  EXPECT_EQ(ObjectSessionClosing(trigger),
            "SET sql_mode=@quorlin_sql_mode, character_set_client=@quorlin_client, "
            "collation_connection=@quorlin_collation");

  // The trigger's settings plus a time zone, which needs a fourth variable to keep it, one more
  // assignment to set it and another to put it back.
  ObjectSession event = trigger;
  event.hasTimeZone = true;
  event.timeZone = "+05:30";
  EXPECT_EQ(ObjectSessionKeeping(event),
            "SET @quorlin_sql_mode=@@sql_mode, @quorlin_client=@@character_set_client, "
            "@quorlin_collation=@@collation_connection, @quorlin_time_zone=@@time_zone, "
            "sql_mode='STRICT_TRANS_TABLES,ANSI_QUOTES'");
  EXPECT_EQ(ObjectSessionSetting(event),
            "SET character_set_client='latin1', collation_connection='latin1_swedish_ci', time_zone='+05:30'");
  // The leading comma is part of the search, so the zone must be a further assignment in the
  // closing SET and not its first.
  EXPECT_NE(ObjectSessionClosing(event).find(", time_zone=@quorlin_time_zone"), std::string::npos);

  // With neither mode nor zone, closing must not name their variables: keeping did not fill them,
  // and an unset user variable reads as NULL.
  ObjectSession view;
  view.characterSetClient = "utf8mb4";
  view.collationConnection = "utf8mb4_general_ci";
  EXPECT_EQ(ObjectSessionKeeping(view),
            "SET @quorlin_client=@@character_set_client, @quorlin_collation=@@collation_connection");
  EXPECT_EQ(ObjectSessionClosing(view),
            "SET character_set_client=@quorlin_client, collation_connection=@quorlin_collation");
}

TEST(FullSchemaSessionSettingsTest, KeepsAutoIncrementZeroAndHoldsNoBackslash) {
  const std::string line = kFullSchemaSessionSettings;
  // A search backwards from position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(line.rfind("SET NAMES utf8mb4, ", 0), 0u);
  // Under this mode a zero inserted into an AUTO_INCREMENT column stays zero; without it the
  // server would hand out the next number.
  EXPECT_NE(line.find("NO_AUTO_VALUE_ON_ZERO"), std::string::npos);
  EXPECT_EQ(line.find('\\'), std::string::npos);
}

TEST(SqlModeForDefinitionsTest, DropsWhatChangesShownDefinitions) {
  // Modes that alter how definitions are shown are dropped, and so are combination names such as
  // ANSI, ORACLE and MYSQL40. The rest keep their order. Whole names are compared, not prefixes:
  // ANSI_QUOTES_X stays although ANSI_QUOTES goes.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION", "STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION"},
      {"REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI", "REAL_AS_FLOAT,PIPES_AS_CONCAT,IGNORE_SPACE"},
      {"NO_TABLE_OPTIONS,NO_KEY_OPTIONS,NO_FIELD_OPTIONS,NO_BACKSLASH_ESCAPES", ""},
      {"PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ORACLE,NO_KEY_OPTIONS,NO_TABLE_OPTIONS,NO_FIELD_OPTIONS,"
       "NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT",
       "PIPES_AS_CONCAT,IGNORE_SPACE,NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT"},
      {"MYSQL40,HIGH_NOT_PRECEDENCE", "HIGH_NOT_PRECEDENCE"},
      {"ANSI_QUOTES_X", "ANSI_QUOTES_X"},
  };
  for (const auto& [mode, kept] : cases) EXPECT_EQ(SqlModeForDefinitions(mode), kept) << mode;
}
