#include "dump/table_script.h"

#include <gtest/gtest.h>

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
