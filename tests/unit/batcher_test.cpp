#include "restore/batcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_source.h"

namespace {

// Runs the script's inserts through a batcher as the loader does and
// describes each batch sent as "LINES: STATEMENT"; other statements flush
// the batch and appear as "-".
std::vector<std::string> Batches(const std::string& script, size_t budget) {
  StringScriptSource source(script);
  ScriptReader reader(source);
  InsertBatcher batcher(budget);
  std::vector<std::string> sent;
  auto send = [&] {
    if (batcher.empty()) return;
    std::string lines;
    for (size_t i = 0; i < batcher.rowCount(); ++i) lines += (i ? "," : "") + std::to_string(batcher.RowLine(i));
    sent.push_back(lines + ": " + batcher.text());
    batcher.Clear();
  };
  Statement statement;
  bool atEnd = false;
  std::string reason;
  while (reader.Next(&statement, &atEnd, &reason) && !atEnd) {
    if (statement.kind != Statement::Kind::kInsert) {
      send();
      sent.push_back("-");
      continue;
    }
    if (batcher.Add(statement)) continue;
    send();
    EXPECT_TRUE(batcher.Add(statement)) << "an empty batch takes any row";
  }
  EXPECT_TRUE(atEnd) << reason;
  send();
  return sent;
}

struct Case {
  const char* what;
  std::string script;
  size_t budget;
  std::vector<std::string> batches;
};

TEST(InsertBatcherTest, MergesConsecutiveRowsOfATableWithinTheBudget) {
  const std::string rows =
      "USE `s`;\r\n"
      "INSERT IGNORE `t` VALUES ('1');\r\n"
      "INSERT IGNORE `t` VALUES ('22');\r\n"
      "INSERT IGNORE `t` VALUES ('333');\r\n";
  // "INSERT IGNORE `t` VALUES ('1'),('22')" is 37 bytes.
  const Case cases[] = {
      {"all in one", rows, 1000, {"-", "2,3,4: INSERT IGNORE `t` VALUES ('1'),('22'),('333')"}},
      {"budget met exactly", rows, 37, {"-", "2,3: INSERT IGNORE `t` VALUES ('1'),('22')", "4: INSERT IGNORE `t` VALUES ('333')"}},
      {"one byte short", rows, 36,
       {"-", "2: INSERT IGNORE `t` VALUES ('1')", "3: INSERT IGNORE `t` VALUES ('22')",
        "4: INSERT IGNORE `t` VALUES ('333')"}},
      {"rows larger than the budget go alone", rows, 1,
       {"-", "2: INSERT IGNORE `t` VALUES ('1')", "3: INSERT IGNORE `t` VALUES ('22')",
        "4: INSERT IGNORE `t` VALUES ('333')"}},
      {"another table starts another batch",
       "INSERT IGNORE `t` VALUES ('1');\nINSERT IGNORE `T` VALUES ('2');\nINSERT IGNORE `T` VALUES ('3');\n"
       "INSERT IGNORE `t` VALUES ('4');\n",
       1000,
       {"1: INSERT IGNORE `t` VALUES ('1')", "2,3: INSERT IGNORE `T` VALUES ('2'),('3')",
        "4: INSERT IGNORE `t` VALUES ('4')"}},
      {"odd names and literals pass unchanged",
       "INSERT IGNORE `a``b\\'c;d\ne` VALUES ('x;\\'',NULL);\r\nINSERT IGNORE `a``b\\'c;d\ne` VALUES ('\\\\','\\r\\n');\r\n",
       1000, {"1,3: INSERT IGNORE `a``b\\'c;d\ne` VALUES ('x;\\'',NULL),('\\\\','\\r\\n')"}},
      {"a statement between inserts ends the batch",
       "INSERT IGNORE `t` VALUES ('1');\nUSE `s`;\nINSERT IGNORE `t` VALUES ('2');\n", 1000,
       {"1: INSERT IGNORE `t` VALUES ('1')", "-", "3: INSERT IGNORE `t` VALUES ('2')"}},
      {"an empty table sends nothing", "USE `s`;\nCREATE TABLE IF NOT EXISTS `t` (`a` int);\n", 1000, {"-", "-"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Batches(c.script, c.budget), c.batches) << c.what;
}

TEST(InsertBatcherTest, EachRowComesBackAsTheStatementItWas) {
  const std::vector<std::string> inserts = {
      "INSERT IGNORE `a``b\nc` VALUES ('1','it\\'s')",
      "INSERT IGNORE `a``b\nc` VALUES ('2',NULL)",
      "INSERT IGNORE `a``b\nc` VALUES ('3','),(')",
  };
  InsertBatcher batcher(1 << 20);
  for (int round = 0; round < 2; ++round) {  // a cleared batcher starts over cleanly
    for (size_t i = 0; i < inserts.size(); ++i) {
      Statement statement;
      statement.text = inserts[i];
      statement.line = 10 * (i + 1);
      ClassifyStatement(&statement);
      ASSERT_EQ(statement.kind, Statement::Kind::kInsert);
      ASSERT_TRUE(batcher.Add(statement));
    }
    ASSERT_EQ(batcher.rowCount(), inserts.size());
    std::string row;
    for (size_t i = 0; i < inserts.size(); ++i) {
      batcher.RowStatement(i, &row);
      EXPECT_EQ(row, inserts[i]);
      EXPECT_EQ(batcher.RowLine(i), 10 * (i + 1));
    }
    batcher.Clear();
    EXPECT_TRUE(batcher.empty());
  }
}

}  // namespace
