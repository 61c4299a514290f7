#include "dump/table_script.h"

#include <gtest/gtest.h>

#include "dump_fixture.h"

TEST(QuoteIdentifierTest, BackquotesDoubled) {
  const std::pair<std::string, std::string> cases[] = {
      {"t", "`t`"}, {"a`b", "`a``b`"}, {"``", "``````"}, {"it's", "`it's`"}, {"", "``"},
      {"b\xc3\xa4" "ckup", "`b\xc3\xa4" "ckup`"}, {"../../evil", "`../../evil`"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(QuoteIdentifier(name), quoted);
}

TEST(EscapeStringLiteralTest, QuotesAndBackslashesDoubled) {
  EXPECT_EQ(EscapeStringLiteral("INSERT IGNORE `it's` VALUES ("), "INSERT IGNORE `it''s` VALUES (");
  EXPECT_EQ(EscapeStringLiteral("back\\slash"), "back\\\\slash");
  EXPECT_EQ(EscapeStringLiteral("plain"), "plain");
}

TEST(TypeHoldsNoLineEndsTest, OnlyNumericAndTemporalTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"int(11)", true}, {"bigint(20) unsigned", true}, {"tinyint(1)", true}, {"INT", true},
      {"decimal(10,2)", true}, {"double", true}, {"float", true}, {"date", true}, {"datetime(6)", true},
      {"timestamp", true}, {"time", true}, {"year(4)", true},
      {"tinytext", false}, {"varchar(20)", false}, {"char(3)", false}, {"text", false}, {"blob", false},
      {"bit(8)", false}, {"enum('a','b')", false}, {"set('x')", false}, {"json", false},
      {"longtext", false}, {"binary(16)", false}, {"interval", false}, {"integral", false},
  };
  for (const auto& [type, safe] : cases) EXPECT_EQ(TypeHoldsNoLineEnds(type), safe) << type;
}

TEST(RenderColumnValueTest, TextColumnsRewriteLineEnds) {
  EXPECT_EQ(RenderColumnValue("id", "int(11)"), "QUOTE(`id`)");
  EXPECT_EQ(RenderColumnValue("a`b", "text"),
            "REPLACE(REPLACE(QUOTE(`a``b`), CHAR(13), '\\\\r'), CHAR(10), '\\\\n')");
}

TEST(ComposeRowSelectTest, ExpressionOrAsteriskWithOptionalLimit) {
  struct Case {
    const char* reference;
    const char* expression;
    const char* limit;
    const char* expected;
  };
  const Case cases[] = {
      {"`t`", "CONCAT('x',QUOTE(`a`),');')", "", "SELECT CONCAT('x',QUOTE(`a`),');') FROM `t`"},
      {"`t`", "", "", "SELECT * FROM `t`"},
      {"`db`.`t`", "", "10", "SELECT * FROM `db`.`t` LIMIT 10"},
      {"`t`", "E", "1500", "SELECT E FROM `t` LIMIT 1500"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComposeRowSelect(c.reference, c.expression, c.limit), c.expected);
}

class WriteTableStructureTest : public DumpTest {};

TEST_F(WriteTableStructureTest, StatementsAndTheComposedSelect) {
  connection.answers["SHOW COLUMNS FROM `it's` FROM `d``b`"] = {{"id", "int(11)"}, {"no\\te", "text"}};
  const std::string expression = WriteTableStructure(context, *sink.OpenScript("x"), "d`b", "it's");
  sink.CloseScript(true);
  EXPECT_EQ(sink.scripts[0].bytes,
            "CREATE DATABASE IF NOT EXISTS `d``b`;\n"
            "USE `d``b`;\n"
            "CREATE TABLE IF NOT EXISTS `it's` (`id` int(11),`no\\te` text);\n");
  EXPECT_EQ(expression,
            "CONCAT('INSERT IGNORE `it''s` VALUES (',QUOTE(`id`)),"
            "CONCAT(',',REPLACE(REPLACE(QUOTE(`no\\te`), CHAR(13), '\\\\r'), CHAR(10), '\\\\n'),');')");
  EXPECT_EQ(LogTexts("quorlin.log"), std::vector<std::string>{"EXECUTE QUERY:\tSHOW COLUMNS FROM `it's` FROM `d``b`"});
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(WriteTableStructureTest, OneColumnOpensAndClosesTheStatement) {
  connection.answers["SHOW COLUMNS FROM `t` FROM `db`"] = {{"n", "bigint(20) unsigned"}};
  EXPECT_EQ(WriteTableStructure(context, *sink.OpenScript("x"), "db", "t"),
            "CONCAT('INSERT IGNORE `t` VALUES (',QUOTE(`n`),');')");
}

TEST_F(WriteTableStructureTest, AFailedOrEmptyListingWritesNothing) {
  for (const bool answered : {false, true}) {
    ASSERT_EQ(std::system(("rm -f '" + dir() + "'/*.log").c_str()), 0);
    FakeConnection fresh;
    if (answered) fresh.answers["SHOW COLUMNS FROM `t` FROM `db`"] = {};
    RunReporter freshReporter(true);
    DumpContext freshContext{fresh, sink, freshReporter, "", "", false};
    EXPECT_EQ(WriteTableStructure(freshContext, *sink.OpenScript("x"), "db", "t"), "");
    sink.CloseScript(false);
    EXPECT_EQ(sink.scripts.back().bytes, "");
    EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{"ERROR QUERY: SHOW COLUMNS FROM `t` FROM `db`"});
    EXPECT_EQ(LogTexts("quorlin.log"),
              std::vector<std::string>{"ERROR EXECUTE QUERY:\t SHOW COLUMNS FROM `t` FROM `db`"});
    EXPECT_EQ(freshReporter.FailureCount(), 1);
  }
}
