/*
 * Runs script text through a statement reader and compares what it yields with written-out
 * expectations. ReadAll wraps the text in a source that hands it out in pieces, loops over Next
 * and turns each statement into one line through Describe, so kind, name, line numbers and text
 * are checked together. The same text is read in different piece sizes, because where a read ends
 * must not change the result. Other tests cover length limits, source failures, renamed databases
 * and the recognition of table scripts, and the last one reads a real file and a real zip archive.
 */
#include "restore/script_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "scratch_dir.h"
#include "script_source.h"

namespace {

// Its commas, quotes and parentheses must not keep it from being sorted as a SET NAMES statement.
// By taking NO_BACKSLASH_ESCAPES out of sql_mode it makes backslashes escape in the literals that
// follow.
const char kSet[] =
    "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
    "sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','')";

const char* KindName(Statement::Kind kind) {
  switch (kind) {
    case Statement::Kind::kSetNames: return "set";
    case Statement::Kind::kCreateDatabase: return "database";
    case Statement::Kind::kUse: return "use";
    case Statement::Kind::kCreateTable: return "table";
    case Statement::Kind::kInsert: return "insert";
    case Statement::Kind::kDelimiter: return "delimiter";
    case Statement::Kind::kOther: return "other";
  }
  return "?";
}

// "LINE[-END] KIND [NAME] TEXT", with "unterminated" when no ';' ended it.
std::string Describe(const Statement& s) {
  std::string d = std::to_string(s.line);
  if (s.endLine != s.line) d += "-" + std::to_string(s.endLine);
  d += std::string(" ") + KindName(s.kind);
  if (!s.terminated) d += " unterminated";
  if (!s.name.empty()) d += " [" + s.name + "]";
  // An insert shows where its values start with a '|'.
  if (s.kind == Statement::Kind::kInsert) {
    // valuesOffset is the index of the first value list's opening parenthesis. For a table t, 14
    // bytes of INSERT IGNORE with its blank, 3 for the quoted name and 8 for VALUES with its
    // blanks put it at 25. substr throws if the offset lies past the end of the text.
    return d + " " + s.text.substr(0, s.valuesOffset) + "|" + s.text.substr(s.valuesOffset);
  }
  return d + " " + s.text;
}

// Every statement of script read with chunks of `chunk` bytes, or the error.
std::vector<std::string> ReadAll(const std::string& script, size_t chunk, size_t limit = 0, size_t head = 0) {
  StringScriptSource source(script, chunk);
  // A limit of 0 leaves the statement length unbounded and a head of 0 keeps the whole text; the
  // middle member is appended to the error about an overlong statement.
  ScriptReader reader(source, {limit, " (the limit)", head});
  std::vector<std::string> out;
  Statement statement;
  bool atEnd = false;
  std::string reason;
  // Next reports the end of the script by returning true with atEnd set, while false stands for a
  // failure. The flag is therefore tested before the statement is used, since the call that sets
  // it brings none.
  while (reader.Next(&statement, &atEnd, &reason)) {
    if (atEnd) return out;
    out.push_back(Describe(statement));
  }
  out.push_back("error: " + reason);
  return out;
}

struct Case {
  const char* what;
  std::string script;
  std::vector<std::string> statements;
};

// The expectations show how strictly a shape is matched. A blank before the ';' turns an INSERT
// IGNORE into an other statement, and so do lower-case keywords or a blank after the comma in a
// column list. White space after a last statement that lacks its ';' is trimmed instead, so that
// one still counts as an insert, marked unterminated. CR LF becomes LF in the text, a lone CR
// stays, and escapes are left unresolved.
std::vector<Case> Cases() {
  const std::string set = kSet;
  // DELIMITER is a command where a line begins and no statement is in progress. In the case with
  // SELECT 1 before it, the SELECT is still open, so the word joins its text, the first ';' ends
  // the statement and the second leaves an empty one that is not reported. Behind SELECT 2; or a
  // comment the word is not at the line's start and becomes an other statement. Blanks and tabs
  // before it do no harm.
  return {
      {"archive script, CR LF",
       set + ";\r\nCREATE DATABASE IF NOT EXISTS `shop`;\r\nUSE `shop`;\r\n"
             "CREATE TABLE IF NOT EXISTS `orders` (`id` int(11),`note` text);\r\n"
             "INSERT IGNORE `orders` VALUES ('1','it\\'s');\r\nINSERT IGNORE `orders` VALUES ('2',NULL);\r\n",
       {"1 set " + set, "2 database [shop] CREATE DATABASE IF NOT EXISTS `shop`", "3 use [shop] USE `shop`",
        "4 table [orders] CREATE TABLE IF NOT EXISTS `orders` (`id` int(11),`note` text)",
        "5 insert [orders] INSERT IGNORE `orders` VALUES |('1','it\\'s')",
        "6 insert [orders] INSERT IGNORE `orders` VALUES |('2',NULL)"}},
      {"file script, LF, no SET line, empty table",
       "CREATE DATABASE IF NOT EXISTS `shop`;\nUSE `shop`;\nCREATE TABLE IF NOT EXISTS `e` (`id` int(11));\n",
       {"1 database [shop] CREATE DATABASE IF NOT EXISTS `shop`", "2 use [shop] USE `shop`",
        "3 table [e] CREATE TABLE IF NOT EXISTS `e` (`id` int(11))"}},
      {"names with quote, backquote, backslash and ';'",
       "USE `a'b``c\\d;e`;\r\nINSERT IGNORE `x;``\\'` VALUES ('1');\r\n",
       {"1 use [a'b`c\\d;e] USE `a'b``c\\d;e`", "2 insert [x;`\\'] INSERT IGNORE `x;``\\'` VALUES |('1')"}},
      {"raw LF in a table name spans lines; its CR LF reads as LF, as the client reads it",
       "INSERT IGNORE `x\ny` VALUES ('1');\r\nINSERT IGNORE `p\r\nq` VALUES ('2');\r\nUSE `d`;\r\n",
       {"1-2 insert [x\ny] INSERT IGNORE `x\ny` VALUES |('1')",
        "3-4 insert [p\nq] INSERT IGNORE `p\nq` VALUES |('2')", "5 use [d] USE `d`"}},
      {"';' and quotes inside literals, escapes kept as written",
       "INSERT IGNORE `t` VALUES ('a;b','\\'',';\\\\','\"`','\\r\\n\\0\\Z',\"x\\\";\");\n",
       {"1 insert [t] INSERT IGNORE `t` VALUES |('a;b','\\'',';\\\\','\"`','\\r\\n\\0\\Z',\"x\\\";\")"}},
      {"a row's values: escapes, empty and doubled quotes, NULL and numbers between them",
       "INSERT IGNORE `t` (`a`,`b`) VALUES ('x','\\'',NULL,'',''';''','\\\\',12.5,'y');\n",
       {"1 insert [t] INSERT IGNORE `t` (`a`,`b`) VALUES |('x','\\'',NULL,'',''';''','\\\\',12.5,'y')"}},
      {"two statements on a line, blank lines, leading white space, empty statements",
       "USE `a`;  USE `b`; \r\n\r\n \t;;USE `c`;\n",
       {"1 use [a] USE `a`", "1 use [b] USE `b`", "3 use [c] USE `c`"}},
      {"truncated last statement, inside a literal",
       "USE `s`;\r\nINSERT IGNORE `t` VALUES ('1','ab",
       {"1 use [s] USE `s`", "2 other unterminated INSERT IGNORE `t` VALUES ('1','ab"}},
      {"last statement without its ';' is still sent, trailing white space trimmed",
       "USE `s`;\r\nINSERT IGNORE `t` VALUES ('1')\r\n\r\n",
       {"1 use [s] USE `s`", "2 insert unterminated [t] INSERT IGNORE `t` VALUES |('1')"}},
      {"a literal broken over lines: CR LF becomes LF, a backslash ending a line is dropped",
       "INSERT IGNORE `t` VALUES ('a\r\nb','c\\\r\nd','e\rf');\n",
       {"1-3 insert [t] INSERT IGNORE `t` VALUES |('a\nb','c\nd','e\rf')"}},
      {"near misses of the tool's shapes are other statements",
       "insert ignore `t` values ('1');\nINSERT IGNORE `t` VALUES ('1') ;\nUSE `a` ;\nUSE a;\n"
       "CREATE DATABASE `x`;\nCREATE TABLE IF NOT EXISTS `t`;\nINSERT IGNORE `t VALUES ('1');\n",
       {"1 other insert ignore `t` values ('1')", "2 other INSERT IGNORE `t` VALUES ('1') ", "3 other USE `a` ",
        "4 other USE a", "5 other CREATE DATABASE `x`", "6 other CREATE TABLE IF NOT EXISTS `t`",
        "7 other unterminated INSERT IGNORE `t VALUES ('1');"}},
      {"empty script", "", {}},
      {"only white space and ';'", " \r\n;\n\n", {}},
      {"NUL byte", std::string("USE `a`;\nSELECT 'a\0b';\n", 22), {"1 use [a] USE `a`", "error: line 2: a NUL byte, which the client refuses outside --binary-mode"}},
      {"the server's own table and database statements, inserts with a column list",
       "CREATE DATABASE IF NOT EXISTS `d` CHARACTER SET latin1 COLLATE latin1_swedish_ci;\n"
       "CREATE TABLE IF NOT EXISTS `t` (`a` int(11), `b` int(11) AS (`a` + 1) VIRTUAL) ENGINE=InnoDB COMMENT='x;y';\n"
       "INSERT IGNORE `t` (`a`,`c``d`) VALUES ('1',NULL);\nINSERT IGNORE `t` (`a` VALUES ('1');\n"
       "INSERT IGNORE `t` (`a`, `b`) VALUES ('1');\n",
       {"1 database [d] CREATE DATABASE IF NOT EXISTS `d` CHARACTER SET latin1 COLLATE latin1_swedish_ci",
        "2 table [t] CREATE TABLE IF NOT EXISTS `t` (`a` int(11), `b` int(11) AS (`a` + 1) VIRTUAL) ENGINE=InnoDB "
        "COMMENT='x;y'",
        "3 insert [t] INSERT IGNORE `t` (`a`,`c``d`) VALUES |('1',NULL)", "4 other INSERT IGNORE `t` (`a` VALUES ('1')",
        "5 other INSERT IGNORE `t` (`a`, `b`) VALUES ('1')"}},
      {"a trigger block: ';' inside the body, quotes inside comments, CR LF inside",
       "SET @quorlin_sql_mode=@@sql_mode, sql_mode='STRICT_TRANS_TABLES';\r\nDELIMITER ;;\r\n"
       "CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW BEGIN\r\n"
       "  SET NEW.a = 'x;y'; -- it's; done\r\n  # don't;; here\r\n  /* isn't;;\r\n */ SET NEW.b = 1;\r\nEND;;\r\n"
       "DELIMITER ;\r\nSET sql_mode=@quorlin_sql_mode;\r\n",
       {"1 other SET @quorlin_sql_mode=@@sql_mode, sql_mode='STRICT_TRANS_TABLES'", "2 delimiter [;;] DELIMITER ;;",
        "3-8 other CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW BEGIN\n  SET NEW.a = 'x;y'; -- it's; done\n"
        "  # don't;; here\n  /* isn't;;\n */ SET NEW.b = 1;\nEND",
        "9 delimiter [;] DELIMITER ;", "10 other SET sql_mode=@quorlin_sql_mode"}},
      {"';;' inside a literal under another delimiter, which ends one statement and the next on its line",
       "DELIMITER $$\nCREATE PROCEDURE `p`() BEGIN SELECT 'a;;b', \"$\"; END$$\nSELECT 1$$ SELECT 2 $$\n"
       "delimiter  ;  trailing words\nSELECT 3;\n",
       {"1 delimiter [$$] DELIMITER $$", "2 other CREATE PROCEDURE `p`() BEGIN SELECT 'a;;b', \"$\"; END",
        "3 other SELECT 1", "3 other SELECT 2 ", "4 delimiter [;] delimiter  ;  trailing words", "5 other SELECT 3"}},
      {"comments before a statement are skipped; '--' without white space and '/*!' are code",
       "-- it's a comment; USE `x`;\n# one; 'more'\n/* and ' this;\n */ USE `a`;\n  /**/ --\nSELECT 1--1;\n"
       "/*!40101 SET @x='a;b' */;\nSELECT 2 /* unterminated ' ;",
       {"4 use [a] USE `a`", "6 other SELECT 1--1", "7 other /*!40101 SET @x='a;b' */",
        "8 other unterminated SELECT 2 /* unterminated ' ;"}},
      {"DELIMITER only where no statement is in progress and at a line's start",
       "SELECT 1\nDELIMITER ;;\nSELECT 2; DELIMITER ;;\n /* c */ DELIMITER ;;\nDELIMITERS;\n\t DELIMITER //\nSELECT 3//\n",
       {"1-2 other SELECT 1\nDELIMITER ", "3 other SELECT 2", "3 other DELIMITER ", "4 other DELIMITER ",
        "5 other DELIMITERS", "6 delimiter [//] DELIMITER //", "7 other SELECT 3"}},
      {"a script cut inside a DELIMITER block", "DELIMITER ;;\nCREATE EVENT `e` ON SCHEDULE EVERY 1 DAY DO BEGIN SELECT 1;\n",
       {"1 delimiter [;;] DELIMITER ;;", "2 other unterminated CREATE EVENT `e` ON SCHEDULE EVERY 1 DAY DO BEGIN SELECT 1;"}},
      {"a body made under NO_BACKSLASH_ESCAPES reads as the client reads it after the SET",
       "SET @quorlin_sql_mode=@@sql_mode, sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES';\nDELIMITER ;;\n"
       "CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW SET NEW.a = 'x\\';;\nDELIMITER ;\n"
       "SET sql_mode=@quorlin_sql_mode;\nINSERT IGNORE `t` VALUES ('a\\';b');\n",
       {"1 other SET @quorlin_sql_mode=@@sql_mode, sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES'",
        "2 delimiter [;;] DELIMITER ;;", "3 other CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW SET NEW.a = 'x\\'",
        "4 delimiter [;] DELIMITER ;", "5 other SET sql_mode=@quorlin_sql_mode",
        "6 insert [t] INSERT IGNORE `t` VALUES |('a\\';b')"}},
      {"bodies ending in a comment, each delimiter on a line of its own",
       "DELIMITER ;;\nCREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW SET @f = 1 #it's;;\n;;\n"
       "CREATE PROCEDURE `p`() SELECT 1 -- ;;\n;;\nDELIMITER ;\n",
       {"1 delimiter [;;] DELIMITER ;;", "2-3 other CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW SET @f = 1 #it's;;\n",
        "4-5 other CREATE PROCEDURE `p`() SELECT 1 -- ;;\n", "6 delimiter [;] DELIMITER ;"}},
      {"a DELIMITER without a delimiter", "USE `a`;\nDELIMITER   \r\n", {"1 use [a] USE `a`", "error: line 2: DELIMITER must be followed by a delimiter"}},
      {"a DELIMITER with a backslash", "DELIMITER \\\\\n", {"error: line 1: DELIMITER cannot contain a backslash"}},
  };
}

TEST(ScriptReaderTest, SplitsAndSortsAsTheClientDoes) {
  for (const Case& c : Cases()) {
    // Chunks of one byte put a boundary between every CR and LF, backslash and byte.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      EXPECT_EQ(ReadAll(c.script, chunk), c.statements) << c.what << ", chunks of " << chunk;
    }
  }
}

TEST(ScriptReaderTest, UnterminatedLiteralAtTheEndKeepsItsLastLine) {
  // The line a statement ends on, for a cut that leaves a line break inside it.
  EXPECT_EQ(ReadAll("USE `a`;\nINSERT IGNORE `x\ny` VALUES ('1", 2),
            (std::vector<std::string>{"1 use [a] USE `a`", "2-3 other unterminated INSERT IGNORE `x\ny` VALUES ('1"}));
}

TEST(ScriptReaderTest, LongStatementsPassUpToTheLimitAndFailBeyondIt) {
  const std::string value(300000, 'v');  // longer than the reader's buffer
  const std::string script = "USE `a`;\nINSERT IGNORE `t` VALUES ('" + value + "');\n";
  const std::string insert = "INSERT IGNORE `t` VALUES ('" + value + "')";
  const std::vector<std::string> whole{"1 use [a] USE `a`", "2 insert [t] INSERT IGNORE `t` VALUES |('" + value + "')"};
  EXPECT_TRUE(ReadAll(script, 7000) == whole);
  EXPECT_EQ(ReadAll(script, 7000, insert.size()).size(), 2u);
  // The statement has 27 bytes before the value, 300000 in it and 2 after it, without the ';'.
  // That makes 300029, so a limit of 300028 is one byte short; the message gives the limit, not
  // the length.
  EXPECT_EQ(ReadAll(script, 7000, insert.size() - 1).back(),
            "error: line 2: statement longer than " + std::to_string(insert.size() - 1) + " bytes (the limit)");
}

TEST(ScriptReaderTest, OfALongStatementOnlyItsHeadIsHeldAndItIsReadThroughToItsEnd) {
  // Past a 32-byte head the quotes, escapes, comments and line breaks are
  // still followed: the ';' in them ends nothing, the lines count on.
  const std::string value(300000, 'v');
  // The first insert has one ';' behind an escaped quote and another in a comment, and breaks its
  // line between two values. A reader that stopped following the text at byte 32 would split the
  // statement there and number the later ones wrongly.
  const std::string script = "USE `a`;\nINSERT IGNORE `t` VALUES ('" + value + "\\';',\n'x' /* ; */);\n" +
                             "SET @quorlin_a='" + value + "', GLOBAL max_connections=1;\n" +
                             "INSERT IGNORE `t` VALUES ('1', '22')   ;\n" +
                             "INSERT IGNORE `t` VALUES ('" + value + "');\n" + "INSERT IGNORE `t` VALUES ('" + value;
  EXPECT_EQ(ReadAll(script, 7000, 0, 32),
            (std::vector<std::string>{"1 use [a] USE `a`",
                                      "2-3 insert [t] INSERT IGNORE `t` VALUES |('vvvvv",
                                      "4 other SET @quorlin_a='vvvvvvvvvvvvvvvv",  // a cut SET is judged by nothing
                                      "5 other INSERT IGNORE `t` VALUES ('1', '",   // the last byte is a blank
                                      "6 insert [t] INSERT IGNORE `t` VALUES |('vvvvv",
                                      "7 other unterminated INSERT IGNORE `t` VALUES ('vvvvv"}));
  // Found as it streams, whatever the head.
  EXPECT_EQ(ReadAll(script, 7000, 1000, 32).back(), "error: line 2: statement longer than 1000 bytes (the limit)");
}

TEST(ScriptReaderTest, ADelimiterOrCommentStartAcrossTheBufferEndStillCounts) {
  // The reader takes 256 KiB at a time: the long literal moves what follows
  // it over that boundary byte by byte.
  const size_t buffer = 256 * 1024;
  const std::string head = "DELIMITER $$\r\nSELECT '";
  for (size_t shift = 0; shift < 6; ++shift) {
    // The head is 22 bytes, so at shift 0 the closing quote is at offset 262140, and the 4 bytes
    // left before 262144 hold the quote, $$ and the CR. At shift 2 the boundary falls between the
    // two $ bytes, at shift 3 between the quote and the $$, and from shift 4 on the quote comes
    // after it. A single $ at the buffer's end cannot be judged until the next byte is there.
    const std::string value(buffer - head.size() - 4 + shift, 'v');
    const std::string script = head + value + "'$$\r\n-- x\r\nSELECT 2 --\r\n$$";
    EXPECT_EQ(ReadAll(script, size_t{1} << 20),
              (std::vector<std::string>{"1 delimiter [$$] DELIMITER $$", "2 other SELECT '" + value + "'",
                                        "4-5 other SELECT 2 --\n"}))
        << "shift " << shift;
  }
}

TEST(ScriptReaderTest, WhereTheReadsEndChangesNoStatement) {
  // The bytes that end a run of plain or quoted bytes, inside a value, between
  // values and in code, with a read boundary before, inside and after each;
  // once with backslashes escaping and once without.
  const std::string pieces[] = {"','", "\\'", "\\\\", "\\", "''", "\r\n", "\\\r\n", "\\\n", "\r", "\"", "`", ";",
                                "NULL", "-- c\r\n", "/* ; */", "\xc3\xa9", std::string(1, '\0')};
  for (const char* modes : {"", "SET sql_mode='NO_BACKSLASH_ESCAPES';\n"}) {
    for (const std::string& piece : pieces) {
      // The piece stands in the middle of a value, as a whole value and in code before the ';'.
      // The USE at the end shows whether the reader finds its way out again at the same place.
      const std::string script = std::string(modes) + "USE `d`;\r\nINSERT IGNORE `t` VALUES ('a" + piece + "b','c',NULL,'" +
                                 piece + "');\r\nINSERT IGNORE `t` VALUES ('x')" + piece + ";\r\nUSE `e`;\r\n";
      // A head of 20 ends inside the word VALUES, so nothing of the values is held although they
      // still have to be scanned.
      for (size_t head : {size_t{0}, size_t{20}}) {
        // One piece holding the whole script gives the reference. An error line is part of it, so
        // failures must agree in text and line number too.
        const std::vector<std::string> whole = ReadAll(script, script.size(), 0, head);
        for (size_t chunk : {1, 2, 3, 5}) {
          EXPECT_EQ(ReadAll(script, chunk, 0, head), whole) << modes << "piece " << piece << ", chunks of " << chunk;
        }
      }
    }
  }
  // At the end of the reader's own buffer, where the unread bytes move to its start.
  const size_t buffer = 256 * 1024;
  const std::string head = "INSERT IGNORE `t` VALUES ('";
  for (const std::string& piece : pieces) {
    for (size_t shift = 0; shift < 5; ++shift) {
      // The head takes 27 bytes, so the piece starts 3 bytes before the buffer's end at shift 0,
      // right behind it at shift 3 and one byte further at shift 4. A CR LF is thus split at shift
      // 2, and a backslash with CR LF at shifts 1 and 2.
      const std::string script = head + std::string(buffer - head.size() - 3 + shift, 'v') + piece + "','w')" + piece +
                                 ";\r\nUSE `e`;\r\n";
      // 262144 is not a multiple of 4099, so the small pieces do not line up with the buffer size.
      // Agreement of the two runs is what counts, not a particular result.
      EXPECT_EQ(ReadAll(script, size_t{1} << 20), ReadAll(script, 4099)) << "piece " << piece << ", shift " << shift;
    }
  }
}

TEST(ScriptReaderTest, SourceFailureNamesTheLine) {
  StringScriptSource source("USE `a`;\r\nINSERT IGNORE `t` VALUES ('1", 4, "entry 'a/t.sql': CRC-32 is 1, the archive says 2");
  ScriptReader reader(source);
  Statement statement;
  bool atEnd = false;
  std::string reason;
  ASSERT_TRUE(reader.Next(&statement, &atEnd, &reason));
  // The source has failed, so the open INSERT is not handed out as an unterminated statement, as
  // it would be at an ordinary end of the script. The USE before it was complete and still came
  // through.
  EXPECT_FALSE(reader.Next(&statement, &atEnd, &reason));
  EXPECT_EQ(reason, "line 2: entry 'a/t.sql': CRC-32 is 1, the archive says 2");
}

TEST(ScriptReaderTest, DatabaseRewrittenWithItsBackquotesDoubled) {
  struct Rewrite {
    const char* text;
    const char* database;
    const char* result;
  };
  // USE and CREATE DATABASE carry a database name, so it is replaced and what follows it, such as
  // a character set, stays. In INSERT and CREATE TABLE the same name shop is a table and has to
  // survive. A backslash, quote, ';' or LF goes into the quoted name as it is.
  const Rewrite cases[] = {
      {"CREATE DATABASE IF NOT EXISTS `shop`", "copy", "CREATE DATABASE IF NOT EXISTS `copy`"},
      {"CREATE DATABASE IF NOT EXISTS `shop` CHARACTER SET latin1 COLLATE latin1_bin", "a`b",
       "CREATE DATABASE IF NOT EXISTS `a``b` CHARACTER SET latin1 COLLATE latin1_bin"},
      {"USE `shop`", "a`b", "USE `a``b`"},
      {"USE `sh``op`", "x\\y;\n'z", "USE `x\\y;\n'z`"},
      {"INSERT IGNORE `shop` VALUES ('1')", "copy", "INSERT IGNORE `shop` VALUES ('1')"},
      {"CREATE TABLE IF NOT EXISTS `shop` (`a` int)", "copy", "CREATE TABLE IF NOT EXISTS `shop` (`a` int)"},
  };
  for (const Rewrite& c : cases) {
    Statement statement;
    statement.text = c.text;
    ClassifyStatement(&statement);
    RewriteDatabaseName(&statement, c.database);
    EXPECT_EQ(statement.text, c.result);
    // What was written reads back as the name asked for.
    Statement reread;
    reread.text = statement.text;
    ClassifyStatement(&reread);
    EXPECT_EQ(reread.kind, statement.kind) << c.text;
    // For the other kinds the name is a table's, which the rewrite leaves alone.
    if (reread.kind == Statement::Kind::kUse || reread.kind == Statement::Kind::kCreateDatabase) {
      EXPECT_EQ(reread.name, c.database);
    }
  }
}

TEST(ScriptReaderTest, ScriptNames) {
  // A script name has one slash, a name on both sides of it and a lower-case .sql at the end. An
  // encoded %2F is part of a name, so s%2Fx/t%0Ay.sql still counts as having one slash.
  const std::pair<const char*, bool> cases[] = {
      {"shop/orders.sql", true},  {"s%2Fx/t%0Ay.sql", true}, {"shop/.sql", false}, {"/orders.sql", false},
      {"orders.sql", false},      {"a/b/c.sql", false},      {"shop/orders.SQL", false},
      {"shop/orders.sql.partial", false}, {"restore.txt", false}, {"shop/", false},
  };
  for (const auto& [name, script] : cases) EXPECT_EQ(IsScriptName(name), script) << name;
}

TEST(ScriptReaderTest, TableScriptsKnownByNameAndFirstStatement) {
  const std::string set = kSet;
  struct Entry {
    const char* name;
    std::string content;
    bool script;
  };
  // Name and content must both fit: the last entry has a proper first statement under a .txt name,
  // while the third has a proper name but starts with USE.
  const Entry cases[] = {
      {"shop/t.sql", set + ";\r\nCREATE DATABASE IF NOT EXISTS `shop`;\r\n", true},
      {"shop/t.sql", "CREATE DATABASE IF NOT EXISTS `shop`;\nUSE `shop`;\n", true},
      {"shop/t.sql", "USE `shop`;\n", false},
      {"shop/t.sql", "CREATE DATABASE IF NOT EXISTS `shop`", false},  // cut before its ';'
      {"shop/t.sql", "", false},
      {"shop/t.sql", std::string(100000, 'x'), false},  // no ';' within reach
      {"notes/restore.txt", "CREATE DATABASE IF NOT EXISTS `shop`;\n", false},
  };
  for (const Entry& c : cases) {
    // Judging reads from the source, so each case gets a new one.
    StringScriptSource source(c.content);
    EXPECT_EQ(IsTableScript(c.name, source), c.script) << c.name << ": " << c.content.substr(0, 40);
  }
}

class ScriptSourceTest : public ScratchDirTest {};

TEST_F(ScriptSourceTest, ReadsFromAFileAndFromAnArchiveEntry) {
  const std::string script = "USE `shop`;\r\nINSERT IGNORE `t` VALUES ('" + std::string(200000, 'q') + "');\r\n";
  WriteFileBytes("t.sql", script);
  {
    // The zip stream writes into the file stream, so it is declared second and destroyed first.
    // The braces end both before the archive is opened for reading, when buffered bytes could
    // otherwise be missing from the disk.
    wxFFileOutputStream file("a.zip", "wb");
    wxZipOutputStream zip(file, 9);
    zip.SetFormat(wxZIP_FORMAT_ZIP64);
    ASSERT_TRUE(zip.PutNextEntry("shop/t.sql"));
    zip.Write(script.data(), script.size());
    ASSERT_TRUE(zip.Close());
  }
  FileScriptSource file;
  std::string reason;
  ASSERT_TRUE(file.Open("t.sql", &reason)) << reason;
  ZipReader zip;
  ASSERT_TRUE(zip.Open("a.zip", &reason)) << reason;
  ZipEntryScriptSource entry;
  // The entry is read through zip, which is declared earlier and so outlives the entry source.
  ASSERT_TRUE(entry.Open(zip, zip.entries()[0], &reason)) << reason;
  for (ScriptSource* source : {static_cast<ScriptSource*>(&file), static_cast<ScriptSource*>(&entry)}) {
    ScriptReader reader(*source);
    Statement statement;
    bool atEnd = false;
    std::vector<Statement::Kind> kinds;
    while (reader.Next(&statement, &atEnd, &reason) && !atEnd) kinds.push_back(statement.kind);
    // The loop above also stops when Next fails, so atEnd tells a completed script from an error.
    EXPECT_TRUE(atEnd) << reason;
    EXPECT_EQ(kinds, (std::vector<Statement::Kind>{Statement::Kind::kUse, Statement::Kind::kInsert}));
  }
  FileScriptSource missing;
  EXPECT_FALSE(missing.Open("missing.sql", &reason));
  EXPECT_EQ(reason, "missing.sql: No such file or directory");
}

}  // namespace
