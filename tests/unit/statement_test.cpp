/*
 * Feeds SQL text to the statement classifier and checks what it makes of it: the kind, whether a
 * table declares a unique key, and which variables a SET assigns. The assignments then drive
 * SessionModes, whose quote rules decide how the next statement is read, and the script reader is
 * checked to follow the same loop while splitting. A last table covers the reading of the server's
 * own SHOW CREATE TABLE text. Many cases put keywords or separators inside quotes, comments and
 * names, where they must not count.
 */
#include "restore/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/script_reader.h"
#include "script_source.h"

namespace {

// Classifies text as if a reader had just cut it out of a script. The rules matter because they
// decide where a quoted string ends; left out, they are the default ones, where a backslash
// escapes.
Statement Classified(const std::string& text, const QuoteRules& rules = QuoteRules()) {
  Statement statement;
  statement.text = text;
  ClassifyStatement(&statement, rules);
  return statement;
}

TEST(StatementTest, ATableDeclaresAUniqueKeyOnlyInItsGrammar) {
  const std::pair<const char*, bool> cases[] = {
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11),`b` text)", false},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11) NOT NULL, PRIMARY KEY (`a`)) ENGINE=InnoDB", true},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11), UNIQUE KEY `u` (`a`))", true},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11), CONSTRAINT `c` UNIQUE (`a`))", true},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11) primary key)", true},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11) UNIQUE)", true},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11), KEY `k` (`a`), FULLTEXT KEY `f` (`b`))", false},
      // The words inside a comment, a default, a name or a table option.
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11) COMMENT 'PRIMARY KEY', `b` text DEFAULT 'UNIQUE KEY x')", false},
      {"CREATE TABLE IF NOT EXISTS `t` (`PRIMARY KEY` int(11), `unique` int(11))", false},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11) COMMENT 'it\\'s a PRIMARY KEY')", false},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11) /* PRIMARY KEY */)", false},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11)) COMMENT='UNIQUE KEY (a)'", false},
      {"CREATE TABLE IF NOT EXISTS `t` (`a` int(11), `b` int(11) AS (`a` + 1) VIRTUAL, UNIQUE (`b`))", true},
  };
  for (const auto& [text, key] : cases) {
    const Statement statement = Classified(text);
    // The kind is asserted first, so that a false uniqueKey cannot come from a text that was not
    // taken for a CREATE TABLE at all.
    ASSERT_EQ(statement.kind, Statement::Kind::kCreateTable) << text;
    EXPECT_EQ(statement.uniqueKey, key) << text;
  }
  // Under NO_BACKSLASH_ESCAPES a backslash ends nothing: the quote closes at it.
  QuoteRules plain;
  plain.noBackslashEscapes = true;
  // By the default rules \' would be an escaped quote, the string would run on over PRIMARY KEY,
  // and no key would be seen.
  EXPECT_TRUE(Classified("CREATE TABLE IF NOT EXISTS `t` (`a` int(11) COMMENT 'x\\', PRIMARY KEY (`a`))", plain)
                  .uniqueKey);
}

// "SCOPE NAME=VALUE" per variable, scope u(ser), s(ession) or g(lobal).
std::vector<std::string> Variables(const std::string& text) {
  std::vector<std::string> described;
  for (const SetVariable& v : Classified(text).variables) {
    // Whatever is neither user nor global prints as s, which covers SESSION, @@session. and a bare
    // name alike.
    const char scope = v.scope == SetVariable::Scope::kUser ? 'u' : v.scope == SetVariable::Scope::kGlobal ? 'g' : 's';
    described.push_back(std::string(1, scope) + " " + v.name + "=" + v.value);
  }
  return described;
}

TEST(StatementTest, ASetNamesTheVariablesItSets) {
  // The cases fix how a SET is taken apart: commas inside quotes or parentheses do not split it,
  // names come out in lower case and without @ or @@ while values stay as written, and := counts
  // as =. PASSWORD, STATEMENT and ROLE are other statements that begin with SET and yield no
  // variables.
  struct Case {
    const char* text;
    std::vector<std::string> variables;
  } cases[] = {
      {"SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
       "sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','')",
       {"s names=utf8mb4", "s time_zone='+00:00'", "s foreign_key_checks=0",
        "s sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','')"}},
      {"SET @quorlin_sql_mode=@@sql_mode, sql_mode='A,B'", {"u quorlin_sql_mode=@@sql_mode", "s sql_mode='A,B'"}},
      {"SET character_set_client='a,b', @x := 1", {"s character_set_client='a,b'", "u x=1"}},
      {"SET GLOBAL max_connections=1, SESSION Wait_Timeout = 5, @@global.x=2, @@session.y=3",
       {"g max_connections=1", "s wait_timeout=5", "g x=2", "s y=3"}},
      {"SET PASSWORD = PASSWORD('x')", {}},
      {"SET STATEMENT max_statement_time=1 FOR SELECT 1", {}},
      {"SET ROLE admin", {}},
      {"SELECT 1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Variables(c.text), c.variables) << c.text;
  // These two lines rely on the order of the table: the first case is the SET NAMES, the second a
  // plain SET.
  EXPECT_EQ(Classified(cases[0].text).kind, Statement::Kind::kSetNames);
  EXPECT_EQ(Classified(cases[1].text).kind, Statement::Kind::kOther);
}

TEST(StatementTest, SqlModeIsFollowedAsAListOfModes) {
  // The sets of a case run one after another in one session. In the fourth, REPLACE turns
  // 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES' into ',ANSI_QUOTES' and CONCAT appends
  // ',NO_AUTO_VALUE_ON_ZERO'; the empty entry is dropped and two modes are left. In the last, a
  // user variable named sql_mode and the global one leave the session's modes alone.
  struct Case {
    std::vector<const char*> sets;
    std::vector<std::string> modes;
    bool noBackslashEscapes;
    bool ansiQuotes;
  } cases[] = {
      {{"SET sql_mode='STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES'"},
       {"STRICT_TRANS_TABLES", "NO_BACKSLASH_ESCAPES"}, true, false},
      {{"SET sql_mode='oracle'"}, {"ANSI_QUOTES", "ORACLE"}, false, true},
      // A name that only holds a mode's letters is not that mode.
      {{"SET sql_mode='NO_BACKSLASH_ESCAPES_X,XANSI_QUOTES'"}, {"NO_BACKSLASH_ESCAPES_X", "XANSI_QUOTES"}, false, false},
      {{"SET sql_mode='NO_BACKSLASH_ESCAPES,ANSI_QUOTES'",
        "SET sql_mode=CONCAT(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''),',NO_AUTO_VALUE_ON_ZERO')"},
       {"ANSI_QUOTES", "NO_AUTO_VALUE_ON_ZERO"}, false, true},
      {{"SET sql_mode='ANSI_QUOTES'", "SET @quorlin_sql_mode=@@sql_mode, sql_mode='NO_BACKSLASH_ESCAPES'",
        "SET sql_mode=@quorlin_sql_mode"},
       {"ANSI_QUOTES"}, false, true},
      {{"SET @quorlin_sql_mode=@@sql_mode, sql_mode='NO_BACKSLASH_ESCAPES'", "SET @sql_mode='ANSI_QUOTES'",
        "SET GLOBAL sql_mode='ANSI_QUOTES'"},
       {"NO_BACKSLASH_ESCAPES"}, true, false},
  };
  for (const Case& c : cases) {
    SessionModes modes;
    // The rules are asked for again before each statement, because the SET before it may have
    // changed how this one's quotes are read.
    for (const char* set : c.sets) modes.Follow(Classified(set, modes.rules()));
    EXPECT_EQ(modes.modes(), c.modes) << c.sets.back();
    EXPECT_EQ(modes.rules().noBackslashEscapes, c.noBackslashEscapes) << c.sets.back();
    EXPECT_EQ(modes.rules().ansiQuotes, c.ansiQuotes) << c.sets.back();
  }
}

TEST(StatementTest, TheReaderSplitsByTheModesTheScriptSet) {
  // Under ORACLE's ANSI_QUOTES a backslash inside "..." is a plain byte, so
  // the quote after it closes the name and the ';' after that ends the statement.
  StringScriptSource source(
      "SET @quorlin_sql_mode=@@sql_mode, sql_mode='ORACLE';\nSELECT \"a\\\";\nSET sql_mode=@quorlin_sql_mode;\n"
      "SELECT \"b\\\";\";\n");
  ScriptReader reader(source);
  std::vector<std::string> texts;
  // One Statement serves every call of Next, so its text is copied out before the next call fills
  // it again.
  Statement statement;
  bool atEnd = false;
  std::string reason;
  while (reader.Next(&statement, &atEnd, &reason) && !atEnd) texts.push_back(statement.text);
  // The same \" is read in two ways: in the second statement it closes the name, while in the
  // fourth, with the saved modes back, it is an escaped quote and the ';' after it stays inside
  // the string.
  EXPECT_EQ(texts, (std::vector<std::string>{"SET @quorlin_sql_mode=@@sql_mode, sql_mode='ORACLE'", "SELECT \"a\\\"",
                                             "SET sql_mode=@quorlin_sql_mode", "SELECT \"b\\\";\""}));
}

}  // namespace

namespace {

// The engine must come from the table's own options: neither the text ENGINE=MyISAM in a column
// comment nor the engine of a partition may replace InnoDB. A view is not known as a table and
// leaves the engine empty.
TEST(StatementTest, AShownTableTellsItsEngineAndKeys) {
  struct Case {
    const char* shown;
    bool known;
    const char* engine;
    bool uniqueKey;
  } cases[] = {
      {"CREATE TABLE `t` (\n  `v` int(11) DEFAULT NULL\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4", true, "InnoDB", false},
      {"CREATE TABLE `t` (\n  `v` int(11) NOT NULL,\n  PRIMARY KEY (`v`)\n) ENGINE=Aria PAGE_CHECKSUM=1", true, "Aria",
       true},
      {"CREATE TABLE `t` (\n  `v` int(11) COMMENT 'ENGINE=MyISAM'\n) ENGINE=InnoDB COMMENT='UNIQUE'", true, "InnoDB",
       false},
      {"CREATE TABLE `p` (\n  `v` int(11)\n) ENGINE=InnoDB\n PARTITION BY HASH (`v`)\n(PARTITION `p0` ENGINE = MyISAM)",
       true, "InnoDB", false},
      {"CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` VIEW `v` AS select 1", false, "", false},
  };
  for (const Case& c : cases) {
    const ShownTable table = ReadShownTable(c.shown);
    EXPECT_EQ(table.known, c.known) << c.shown;
    EXPECT_EQ(table.engine, c.engine) << c.shown;
    EXPECT_EQ(table.uniqueKey, c.uniqueKey) << c.shown;
  }
}

}  // namespace
