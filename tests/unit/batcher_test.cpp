/*
 * Checks how single-row inserts read from a script are merged into multi-row batches, and how a
 * merged batch is taken apart again. Batches() runs a string through StringScriptSource,
 * ScriptReader and ScriptSteps into an InsertBatcher and records what each step would send, so the
 * first test can compare whole sequences for different byte budgets. The second test leaves out
 * the reader and hands classified statements straight to the batcher, which checks row recovery
 * and reuse after Clear() on their own.
 */
#include "restore/batcher.h"
#include "restore/script_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_source.h"

namespace {

// Runs the script through the loader's steps and describes each batch sent
// as "LINES: STATEMENT"; other statements appear as "-".
std::vector<std::string> Batches(const std::string& script, size_t budget, bool oneRow = false) {
  StringScriptSource source(script);
  ScriptReader reader(source);
  ScriptSteps steps(reader);
  InsertBatcher batcher(budget);
  std::vector<std::string> sent;
  // Nothing in this loop clears the batcher after a send, so it relies on Next() to start the
  // following batch empty; otherwise rows would be listed twice.
  auto send = [&] {
    // The end can come with no rows pending: a script of only USE and CREATE TABLE must give just
    // its two "-" entries.
    if (batcher.empty()) return;
    std::string lines;
    for (size_t i = 0; i < batcher.rowCount(); ++i) lines += (i ? "," : "") + std::to_string(batcher.RowLine(i));
    sent.push_back(lines + ": " + batcher.text());
  };
  std::string reason;
  for (;;) {
    const ScriptSteps::Step step = steps.Next(&batcher, oneRow, &reason);
    // Nothing is recorded for this step; rows appear only once a later step hands over their
    // batch.
    if (step == ScriptSteps::Step::kFirstInsert) continue;
    if (step == ScriptSteps::Step::kStatement) {
      EXPECT_TRUE(batcher.empty()) << "a statement waits for the rows before it";
      sent.push_back("-");
      continue;
    }
    // Reached for a full batch, for the end and for a failure alike, so rows still pending are
    // recorded before the loop returns and before any error text.
    send();
    if (step == ScriptSteps::Step::kBatch) continue;
    if (step == ScriptSteps::Step::kFailed) sent.push_back("error: " + reason);
    return sent;
  }
}

// One script with its byte budget and the whole expected sequence, so that a missing, extra or
// reordered entry fails the case.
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
      {"DELIMITER lines are the client's, not statements",
       "INSERT IGNORE `t` VALUES ('1');\nDELIMITER ;;\nINSERT IGNORE `t` VALUES ('2');;\nDELIMITER ;\n", 1000,
       {"1,3: INSERT IGNORE `t` VALUES ('1'),('2')"}},
      {"the rows before a line that cannot be read still go",
       std::string("INSERT IGNORE `t` VALUES ('1');\nINSERT IGNORE `t` VALUES ('\0');\n", 64), 1000,
       {"1: INSERT IGNORE `t` VALUES ('1')", "error: line 2: a NUL byte, which the client refuses outside --binary-mode"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Batches(c.script, c.budget), c.batches) << c.what;
  // A target that cannot roll back gets each row alone.
  EXPECT_EQ(Batches(rows, 1000, true),
            (std::vector<std::string>{"-", "2: INSERT IGNORE `t` VALUES ('1')", "3: INSERT IGNORE `t` VALUES ('22')",
                                      "4: INSERT IGNORE `t` VALUES ('333')"}));
}

// The third row holds "),(" inside a literal, so rows cannot be recovered by searching the merged
// text for that separator. All three rows fit the budget of 1 << 20 bytes and stay in one batch.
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
      // Only text and line are set by hand, so the statement has to be classified before it goes
      // to Add().
      ClassifyStatement(&statement);
      ASSERT_EQ(statement.kind, Statement::Kind::kInsert);
      ASSERT_TRUE(batcher.Add(statement));
    }
    ASSERT_EQ(batcher.rowCount(), inserts.size());
    // The same string is reused for each row, so RowStatement() has to replace its content, not
    // append to it.
    std::string row;
    for (size_t i = 0; i < inserts.size(); ++i) {
      batcher.RowStatement(i, &row);
      EXPECT_EQ(row, inserts[i]);
      EXPECT_EQ(batcher.RowLine(i), 10 * (i + 1));
    }
    // If rows survived this call, the second round would count six instead of three.
    batcher.Clear();
    EXPECT_TRUE(batcher.empty());
  }
}

}  // namespace
