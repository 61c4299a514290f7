#include "restore/script_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "script_source.h"

namespace {

const std::string kSet =
    "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
    "sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','');";

// The head of a script of `t` in `shop`, lines ending in `end`.
std::string Head(const std::string& end, bool withSet = true) {
  return (withSet ? kSet + end : "") + "CREATE DATABASE IF NOT EXISTS `shop`;" + end + "USE `shop`;" + end +
         "CREATE TABLE IF NOT EXISTS `t` (`id` int(11),`note` text);" + end;
}

struct Case {
  const char* what;
  std::string script;
  const char* problem;  // empty: the shape is right
  uint64_t rows;
};

TEST(ScriptShapeTest, FirstProblemWithItsLine) {
  const std::string crlf = Head("\r\n");
  const std::string lf = Head("\n");
  const std::string row = "INSERT IGNORE `t` VALUES ('1','it\\'s; fine');";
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
      {"row of another table", crlf + row + "\r\nINSERT IGNORE `u` VALUES ('1');\r\n",
       "line 6: expected an insert into the table created", 1},
      {"other statement among the rows", crlf + "DROP TABLE `t`;\r\n", "line 5: expected an insert into the table created", 0},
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
    StringScriptSource source(c.script, 5);
    ScriptShape shape;
    EXPECT_EQ(CheckScriptShape(source, &shape), c.problem[0] == '\0') << c.what;
    EXPECT_EQ(shape.problem, c.problem) << c.what;
    EXPECT_EQ(shape.rows, c.rows) << c.what;
  }
}

TEST(ScriptShapeTest, NamesAndSizeOfAGoodScript) {
  const std::string script = Head("\r\n") + "INSERT IGNORE `t` VALUES ('1',NULL);\r\n";
  StringScriptSource source(script);
  ScriptShape shape;
  ASSERT_TRUE(CheckScriptShape(source, &shape)) << shape.problem;
  EXPECT_EQ(shape.database, "shop");
  EXPECT_EQ(shape.table, "t");
  EXPECT_EQ(shape.bytes, script.size());
}

TEST(ScriptShapeTest, ReadFailureIsTheProblem) {
  StringScriptSource source(Head("\r\n") + "INSERT IGNORE `t` VALUES ('1');\r\n", 7,
                            "entry 'shop/t.sql': CRC-32 is 00000001, the archive says 00000002");
  ScriptShape shape;
  EXPECT_FALSE(CheckScriptShape(source, &shape));
  EXPECT_EQ(shape.problem, "line 6: entry 'shop/t.sql': CRC-32 is 00000001, the archive says 00000002");
  EXPECT_EQ(shape.rows, 1u);
}

}  // namespace
