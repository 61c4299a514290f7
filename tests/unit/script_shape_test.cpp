/*
 * Runs CheckScriptShape over whole backup scripts held in memory: a good one gives true with its
 * names, row count and size, a bad one gives false and one problem that opens with a line number.
 * The scripts are pieced together from a shared head and a few statements, then read through a
 * StringScriptSource whose chunk size and closing failure the tests choose. The first test pins
 * the layout rules and the line each problem is reported on. The last one pins which statements
 * are let through at all, with and without a target database that differs from the script's own.
 */
#include "restore/script_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "script_source.h"

namespace {

// Carries no line end, so that Head and the cases below can add the one their script uses.
const std::string kSet =
    "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
    "sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','');";

// The head of a script of `t` in `shop`, lines ending in `end`.
std::string Head(const std::string& end, bool withSet = true) {
  return (withSet ? kSet + end : "") + "CREATE DATABASE IF NOT EXISTS `shop`;" + end + "USE `shop`;" + end +
         "CREATE TABLE IF NOT EXISTS `t` (`id` int(11),`note` text);" + end;
}

// One script and the full outcome expected of it; the loop below checks the three results of each
// case together.
struct Case {
  const char* what;
  std::string script;
  const char* problem;  // empty: the shape is right
  // Inserts accepted before the check stopped, also when it failed: a script cut inside its second
  // row still expects 1.
  uint64_t rows;
};

TEST(ScriptShapeTest, FirstProblemWithItsLine) {
  const std::string crlf = Head("\r\n");
  const std::string lf = Head("\n");
  // The quote after the backslash does not close the literal, so the semicolon behind it is text.
  // Ending the statement there would make one good row look like two statements on a line.
  const std::string row = "INSERT IGNORE `t` VALUES ('1','it\\'s; fine');";
  // A full-schema head, and what may follow it.
  const std::string full =
      "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
      "sql_mode=CONCAT(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''),',NO_AUTO_VALUE_ON_ZERO');\n"
      "CREATE DATABASE IF NOT EXISTS `shop` CHARACTER SET latin1 COLLATE latin1_swedish_ci;\nUSE `shop`;\n";
  // The semicolon inside the COMMENT literal must not end the statement either.
  const std::string table = "CREATE TABLE IF NOT EXISTS `t` (`id` int(11) NOT NULL) ENGINE=InnoDB COMMENT='a;b';\n";
  const std::string colRow = "INSERT IGNORE `t` (`id`) VALUES ('1');";
  const std::string trigger =
      "DROP TRIGGER IF EXISTS `tr`;\nSET @quorlin_sql_mode=@@sql_mode, sql_mode='';\nDELIMITER ;;\n"
      "CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW BEGIN\r\n  SET NEW.id = 1; /* don't */\r\nEND;;\n"
      "DELIMITER ;\nSET sql_mode=@quorlin_sql_mode;\n";
  const std::string view =
      "SET @quorlin_client=@@character_set_client, character_set_client=utf8mb4;\n"
      "CREATE OR REPLACE VIEW `v` AS select 1 AS `a`;\nSET character_set_client=@quorlin_client;\n";
  const Case cases[] = {
      {"archive script", crlf + row + "\r\n" + row + "\r\n", "", 2},
      {"file script", lf + row + "\n", "", 1},
      {"no SET line", Head("\n", false) + row + "\n", "", 1},
      {"empty table", crlf, "", 0},
      {"last line without its line end", crlf + row, "", 1},
      {"odd names, raw LF in the table name",
       "CREATE DATABASE IF NOT EXISTS `a``b;c`;\nUSE `a``b;c`;\nCREATE TABLE IF NOT EXISTS `x\\'\ny` (`a` int);\n"
       "INSERT IGNORE `x\\'\ny` VALUES ('1');\nINSERT IGNORE `x\\'\ny` VALUES ('2');\n",
       "", 2},
      {"cut inside the last row", crlf + row + "\r\nINSERT IGNORE `t` VALUES ('2','ab",
       "line 6: the last statement has no ';' (cut short?)", 1},
      {"cut before the table", kSet + "\r\nCREATE DATABASE IF NOT EXISTS `shop`;\r\n",
       "line 3: the script ends before its USE", 0},
      {"empty script", "", "line 1: the script ends before its CREATE DATABASE IF NOT EXISTS", 0},
      {"two rows on one line", crlf + row + row + "\r\n", "line 5: two statements on one line", 1},
      {"empty line between rows", crlf + row + "\r\n\r\n" + row + "\r\n", "line 6: an empty line", 1},
      // The restore refuses these for the statement, whatever their layout.
      {"a statement no backup writes on a row's line", crlf + row + " DROP TABLE `shop2`.`u`;\r\n",
       "line 5: not a statement of a backup: DROP TABLE `shop2`.`u`", 1},
      {"a statement no backup writes after an empty line", crlf + row + "\r\n\r\nDROP TABLE `u`;\r\n",
       "line 7: not a statement of a backup: DROP TABLE `u`", 1},
      {"row of another table", crlf + row + "\r\nINSERT IGNORE `u` VALUES ('1');\r\n",
       "line 6: expected an insert into the table created", 1},
      {"a row after the statements that follow the rows", crlf + row + "\r\nDROP TRIGGER IF EXISTS `tr`;\r\n" + row + "\r\n",
       "line 7: an insert after the statements that follow the rows", 1},
      {"a table with column-list rows and a trigger block", full + table + colRow + "\n" + colRow + "\n" + trigger, "", 2},
      {"a view", full + view, "", 0},
      {"a sequence", full + "CREATE SEQUENCE IF NOT EXISTS `s` start with 1 minvalue 1 maxvalue 9223372036854775806 "
                            "increment by 1 nocache nocycle ENGINE=InnoDB;\nSELECT SETVAL(`s`, 42, 0, 0);\n", "", 0},
      {"routines, ';;' inside a literal under '$$'",
       full + "DROP PROCEDURE IF EXISTS `p`;\nDELIMITER $$\nCREATE PROCEDURE `p`()\nBEGIN\n  -- it's\n  SELECT 'a;;b';\n"
              "END$$\nDELIMITER ;\n", "", 0},
      {"a row in a view's script", full + view + colRow + "\n", "line 7: an insert in a script that creates no table", 0},
      {"cut inside a DELIMITER block", full + table + trigger.substr(0, trigger.find("END;;")),
       "line 8: the script ends inside a DELIMITER block (cut short?)", 0},
      {"a DELIMITER block not closed", full + table + trigger.substr(0, trigger.find("DELIMITER ;\n")),
       "line 11: the script ends inside a DELIMITER block (cut short?)", 0},
      {"two statements on the line of a body's end", full + table + "DELIMITER ;;\nCREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW x END;; SET @quorlin_a=1;;\n",
       "line 6: two statements on one line", 0},
      {"the head alone", full, "line 4: the script ends before its CREATE TABLE IF NOT EXISTS", 0},
      {"USE of another database",
       "CREATE DATABASE IF NOT EXISTS `shop`;\nUSE `shop2`;\n", "line 2: expected USE of the database created", 0},
      {"SET line not first", "CREATE DATABASE IF NOT EXISTS `shop`;\n" + kSet + "\n",
       "line 2: expected USE of the database created", 0},
      {"starts with the table", "CREATE TABLE IF NOT EXISTS `t` (`a` int);\n",
       "line 1: expected CREATE DATABASE IF NOT EXISTS", 0},
      {"NUL byte in a row", crlf + std::string("INSERT IGNORE `t` VALUES ('\0');\r\n", 33),
       "line 5: a NUL byte, which the client refuses outside --binary-mode", 0},
  };
  for (const Case& c : cases) {
    // Five bytes at a time cannot hold even the word INSERT, so keywords, names and literals must
    // all be recognised across reads.
    StringScriptSource source(c.script, 5);
    ScriptShape shape;
    // The return value and the problem text have to agree: true goes with an empty problem and
    // false with a filled one.
    EXPECT_EQ(CheckScriptShape(source, &shape), c.problem[0] == '\0') << c.what;
    EXPECT_EQ(shape.problem, c.problem) << c.what;
    EXPECT_EQ(shape.rows, c.rows) << c.what;
  }
}

// The names come back without their backticks, and the size counts every byte read, including the
// carriage returns. The default chunk is larger than the script, so a single read delivers it all.
TEST(ScriptShapeTest, NamesAndSizeOfAGoodScript) {
  const std::string script = Head("\r\n") + "INSERT IGNORE `t` VALUES ('1',NULL);\r\n";
  StringScriptSource source(script);
  ScriptShape shape;
  ASSERT_TRUE(CheckScriptShape(source, &shape)) << shape.problem;
  EXPECT_EQ(shape.database, "shop");
  EXPECT_EQ(shape.table, "t");
  EXPECT_EQ(shape.bytes, script.size());
}

// The source reports its failure only on a read made after its last byte was handed out. The
// script itself is complete, so this passes only if the checker reads on to the end and does not
// settle for a well-formed last statement.
TEST(ScriptShapeTest, ReadFailureIsTheProblem) {
  StringScriptSource source(Head("\r\n") + "INSERT IGNORE `t` VALUES ('1');\r\n", 7,
                            "entry 'shop/t.sql': CRC-32 is 00000001, the archive says 00000002");
  ScriptShape shape;
  EXPECT_FALSE(CheckScriptShape(source, &shape));
  EXPECT_EQ(shape.problem, "line 6: entry 'shop/t.sql': CRC-32 is 00000001, the archive says 00000002");
  EXPECT_EQ(shape.rows, 1u);
}

}  // namespace

namespace {

// Each refused statement follows a valid head and one valid row, so nothing else in the script can
// be the reason for the refusal. The scripts at the end hold what must still pass, to show that
// the rules are not too strict.
TEST(ScriptShapeTest, OnlyTheBackupsOwnStatementsNamingItsDatabase) {
  const std::string head = Head("\n");
  const std::string row = "INSERT IGNORE `t` VALUES ('1','x');\n";
  struct Hostile {
    // May span several lines when the statement needs a DELIMITER block or is judged by what
    // follows it.
    const char* statement;
    const char* into;  // -i, or empty
  } hostile[] = {
      {"DROP DATABASE `other`;", ""},
      {"CREATE USER `u`@`%` IDENTIFIED BY 'x';", ""},
      {"GRANT ALL ON *.* TO `u`@`%`;", ""},
      {"INSERT IGNORE `other`.`t` VALUES ('1','x');", ""},
      {"USE `other`;", ""},
      {"CREATE TABLE IF NOT EXISTS `other`.`t` (`a` int);", ""},
      {"SET GLOBAL max_connections=1;", ""},
      {"SET sql_log_bin=0;", ""},
      {"DELIMITER ;;\nCREATE TRIGGER `other`.`tr` BEFORE INSERT ON `other`.`t` FOR EACH ROW SET @x = 1;;\nDELIMITER ;", ""},
      {"DELIMITER ;;\nCREATE TRIGGER `tr` BEFORE INSERT ON `other`.`t` FOR EACH ROW SET @x = 1;;\nDELIMITER ;", ""},
      {"DROP TRIGGER IF EXISTS `other`.`tr`;", ""},
      {"CREATE OR REPLACE VIEW `other`.`v` AS select 1;", ""},
      {"SELECT SETVAL(`s`, 1, 0, 0), SLEEP(10);", ""},
      {"UPDATE `t` SET `id` = 0;", ""},
      // Under -i a name qualified with the backup's own database points at
      // the database being copied, not at the copy.
      {"DROP TRIGGER IF EXISTS `shop`.`tr`;", "copy"},
      // A DROP names the object created next, and only the block's SET
      // lines come between.
      {"DROP TRIGGER IF EXISTS `tr`;\nDELIMITER ;;\nCREATE TRIGGER `tr2` BEFORE INSERT ON `t` FOR EACH ROW SET @x = 1;;\n"
       "DELIMITER ;", ""},
      {"DROP PROCEDURE IF EXISTS `tr`;\nDELIMITER ;;\nCREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW SET @x = 1;;\n"
       "DELIMITER ;", ""},
      {"DROP TRIGGER IF EXISTS `tr`;\nSELECT SETVAL(`s`, 1, 0, 0);", ""},
      {"DROP TRIGGER IF EXISTS `tr`;", ""},
  };
  for (const Hostile& h : hostile) {
    StringScriptSource source(head + row + h.statement + "\n");
    ScriptShape shape;
    // The third argument is the target database; an empty one leaves the script's own in force.
    EXPECT_FALSE(CheckScriptShape(source, &shape, h.into)) << h.statement;
    const size_t line = std::string(h.statement).rfind("DELIMITER", 0) == 0 ? 7 : 6;
    // Searching backwards from position 0 can match only at the very start, so this compares the
    // prefix and leaves the quoted statement free.
    EXPECT_EQ(shape.problem.rfind("line " + std::to_string(line) + ": not a statement of a backup: ", 0), 0u)
        << shape.problem;
  }
  // The ones the backup writes pass, also under -i.
  const std::string block =
      "DROP TRIGGER IF EXISTS `tr`;\n"
      "SET @quorlin_sql_mode=@@sql_mode, @quorlin_client=@@character_set_client, "
      "@quorlin_collation=@@collation_connection, sql_mode='STRICT_TRANS_TABLES';\n"
      "SET character_set_client='utf8mb4', collation_connection='utf8mb4_general_ci';\nDELIMITER ;;\n"
      "CREATE DEFINER=`root`@`localhost` TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW SET NEW.id = 1\n;;\n"
      "DELIMITER ;\n"
      "SET sql_mode=@quorlin_sql_mode, character_set_client=@quorlin_client, collation_connection=@quorlin_collation;\n";
  // Holds no table and no SET line, and several objects one after another, each DROP followed by
  // the CREATE of the same kind and name. The view selects from another database, which is
  // allowed: only the name of the object being created must stay unqualified, not what its query
  // reads.
  const std::string routines =
      "CREATE DATABASE IF NOT EXISTS `shop`;\nUSE `shop`;\nDROP PROCEDURE IF EXISTS `p`;\nDELIMITER ;;\n"
      "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nBEGIN SELECT 1; END\n;;\nDELIMITER ;\n"
      "DROP PACKAGE BODY IF EXISTS `pk`;\nDELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PACKAGE BODY `pk` AS END\n;;\n"
      "DELIMITER ;\nDROP EVENT IF EXISTS `e`;\nDELIMITER ;;\n"
      "CREATE DEFINER=`root`@`localhost` EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1\n;;\nDELIMITER ;\n"
      "CREATE SEQUENCE IF NOT EXISTS `s` start with 1 minvalue 1 maxvalue 9 increment by 1 cache 1000 nocycle "
      "ENGINE=InnoDB;\nSELECT SETVAL(`s`, 1001, 0, 0);\n"
      "CREATE OR REPLACE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v` AS "
      "select `other`.`t`.`a` AS `a` from `other`.`t`;\n";
  // None of these statements names the object it creates with a database, so a changed target
  // makes no difference to them.
  for (const char* into : {"", "copy"}) {
    for (const std::string& script : {head + row + block, routines}) {
      StringScriptSource source(script);
      ScriptShape shape;
      EXPECT_TRUE(CheckScriptShape(source, &shape, into)) << shape.problem;
    }
  }
}

}  // namespace
