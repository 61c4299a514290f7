/*
 * Checks the SQL text produced for one table: quoted names and literals, the expression that
 * selects each column, the row query, and the head of the script. The first tests call plain
 * functions on lists of input and expected text. The fixture tests store a canned SHOW FULL
 * COLUMNS answer in the fake connection, let WriteTableStructure write to a script of the sink,
 * and then compare the script's bytes, the returned RowSelect and the log lines. Answers are
 * stored under the statement's text, so a change in how that statement is spelled makes the
 * listing fail.
 */
#include "dump/table_script.h"

#include <gtest/gtest.h>

#include "dump_fixture.h"

// Only the backquote changes inside a quoted name. A name of two backquotes becomes six: four for
// the doubled pair and two around it. An empty name still gets its pair.
TEST(QuoteIdentifierTest, BackquotesDoubled) {
  // The literals with \xa4 are split before "ckup" because a hex escape takes every hex digit
  // after it, and c is one.
  const std::pair<std::string, std::string> cases[] = {
      {"t", "`t`"}, {"a`b", "`a``b`"}, {"``", "``````"}, {"it's", "`it's`"}, {"", "``"},
      {"b\xc3\xa4" "ckup", "`b\xc3\xa4" "ckup`"}, {"../../evil", "`../../evil`"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(QuoteIdentifier(name), quoted);
}

// The result goes between single quotes, so an apostrophe and a backslash are doubled while
// backquotes stay as they are.
TEST(EscapeStringLiteralTest, QuotesAndBackslashesDoubled) {
  EXPECT_EQ(EscapeStringLiteral("INSERT IGNORE `it's` VALUES ("), "INSERT IGNORE `it''s` VALUES (");
  EXPECT_EQ(EscapeStringLiteral("back\\slash"), "back\\\\slash");
  EXPECT_EQ(EscapeStringLiteral("plain"), "plain");
}

TEST(RenderColumnValueTest, CharactersInUtf8mb4AndFloatThroughDouble) {
  // The third field marks a column of characters, which is converted to utf8mb4 before quoting;
  // varbinary is not marked and keeps its bytes. MySQL prints a FLOAT with about six significant
  // digits, so the cast to DOUBLE keeps digits that would be rounded away.
  const std::pair<ColumnInfo, const char*> cases[] = {
      {{"id", "int(11)", false}, "QUOTE(`id`)"},
      {{"a`b", "text", true}, "QUOTE(CONVERT(`a``b` USING utf8mb4))"},
      {{"u", "varchar(10)", true}, "QUOTE(CONVERT(`u` USING utf8mb4))"},
      {{"e", "enum('a','b')", true}, "QUOTE(CONVERT(`e` USING utf8mb4))"},
      {{"b", "varbinary(10)", false}, "QUOTE(`b`)"},
      {{"f", "float", false}, "QUOTE(CAST(`f` AS DOUBLE))"},
      {{"f", "float(10,2) unsigned", false}, "QUOTE(CAST(`f` AS DOUBLE))"},
      {{"d", "double", false}, "QUOTE(`d`)"},
  };
  for (const auto& [column, rendered] : cases) EXPECT_EQ(RenderColumnValue(column), rendered) << column.type;
}

TEST(PlainColumnValueTest, TheColumnItselfAndFloatThroughDouble) {
  // Without QUOTE there is no character conversion either, even for marked columns. The last case
  // shows that the cast depends on the type and not on a name that starts with "float".
  const std::pair<ColumnInfo, const char*> cases[] = {
      {{"id", "int(11)", false}, "`id`"},
      {{"a`b", "text", true}, "`a``b`"},
      {{"w", "varchar(10)", true}, "`w`"},
      {{"b", "varbinary(10)", false}, "`b`"},
      {{"f", "float", false}, "CAST(`f` AS DOUBLE)"},
      {{"f", "float(10,2) unsigned zerofill", false}, "CAST(`f` AS DOUBLE)"},
      {{"floaty", "double", false}, "`floaty`"},
  };
  for (const auto& [column, selected] : cases) EXPECT_EQ(PlainColumnValue(column), selected) << column.type;
}

// How a backslash in a literal is read depends on the session's SQL mode, and these settings run
// first in the script, under whatever mode the session has.
TEST(ScriptPreambleTest, HoldsNoBackslash) {
  EXPECT_EQ(std::string(kScriptSessionSettings).find('\\'), std::string::npos);
}

// The reference goes in as given, so it must already be quoted. An empty expression selects
// everything, and an empty limit drops the LIMIT clause.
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

// The names carry a backquote, an apostrophe and a backslash to pass through both layers of
// quoting. The table it's is first quoted as an identifier, then escaped as part of the CONCAT
// literal, which gives `it''s`. The opening is plain text outside any literal and keeps the single
// apostrophe.
TEST_F(WriteTableStructureTest, StatementsAndTheComposedSelect) {
  // Each row gives name, type and collation. A null collation leads to a plain QUOTE, a set one to
  // the conversion.
  connection.answers["SHOW FULL COLUMNS FROM `it's` FROM `d``b`"] = {
      {"id", "int(11)", std::nullopt}, {"no\\te", "text", "utf16_general_ci"}};
  const RowSelect select = WriteTableStructure(context, *sink.OpenScript("x"), "d`b", "it's");
  sink.CloseScript(true);
  EXPECT_EQ(sink.scripts[0].bytes,
            std::string(kScriptSessionSettings) + ";\n"
            "CREATE DATABASE IF NOT EXISTS `d``b`;\n"
            "USE `d``b`;\n"
            "CREATE TABLE IF NOT EXISTS `it's` (`id` int(11),`no\\te` text);\n");
  // The first column's piece carries the opening and each later piece starts with its own comma,
  // so the server returns a whole statement per row.
  EXPECT_EQ(select.expression,
            "CONCAT('INSERT IGNORE `it''s` VALUES (',QUOTE(`id`)),"
            "CONCAT(',',QUOTE(CONVERT(`no\\te` USING utf8mb4)),');')");
  EXPECT_EQ(select.form, RowForm::kComposed);
  EXPECT_EQ(select.opening, "INSERT IGNORE `it's` VALUES (");
  EXPECT_EQ(LogTexts("quorlin.log"),
            std::vector<std::string>{"EXECUTE QUERY:\tSHOW FULL COLUMNS FROM `it's` FROM `d``b`"});
  EXPECT_EQ(reporter.FailureCount(), 0);
}

// Here the server returns bare values, so the expression has neither CONCAT nor QUOTE and the
// opening has to come from the RowSelect. The head of the script is the same as in the composed
// form.
TEST_F(WriteTableStructureTest, ClientQuotingSelectsTheColumnsThemselves) {
  context.settings.clientQuoting = true;
  connection.answers["SHOW FULL COLUMNS FROM `it's` FROM `db`"] = {
      {"id", "int(11)", std::nullopt}, {"f", "float", std::nullopt}, {"no\\te", "text", "utf16_general_ci"}};
  const RowSelect select = WriteTableStructure(context, *sink.OpenScript("x"), "db", "it's");
  sink.CloseScript(true);
  EXPECT_EQ(select.form, RowForm::kClientQuoted);
  EXPECT_EQ(select.expression, "`id`,CAST(`f` AS DOUBLE),`no\\te`");
  EXPECT_EQ(select.opening, "INSERT IGNORE `it's` VALUES (");
  EXPECT_EQ(sink.scripts[0].bytes,
            std::string(kScriptSessionSettings) + ";\n"
            "CREATE DATABASE IF NOT EXISTS `db`;\n"
            "USE `db`;\n"
            "CREATE TABLE IF NOT EXISTS `it's` (`id` int(11),`f` float,`no\\te` text);\n");
}

// With a single column no comma piece is made: the closing text follows the first value directly.
TEST_F(WriteTableStructureTest, OneColumnOpensAndClosesTheStatement) {
  connection.answers["SHOW FULL COLUMNS FROM `t` FROM `db`"] = {{"n", "bigint(20) unsigned", std::nullopt}};
  EXPECT_EQ(WriteTableStructure(context, *sink.OpenScript("x"), "db", "t").expression,
            "CONCAT('INSERT IGNORE `t` VALUES (',QUOTE(`n`),');')");
}

TEST_F(WriteTableStructureTest, AFailedOrEmptyListingWritesNothing) {
  for (const bool answered : {false, true}) {
    // The logs are compared whole, so the first pass's lines must be gone before the second.
    ASSERT_EQ(std::system(("rm -f '" + dir() + "'/*.log").c_str()), 0);
    FakeConnection fresh;
    if (answered) fresh.answers["SHOW FULL COLUMNS FROM `t` FROM `db`"] = {};
    RunReporter freshReporter(true);
    DumpContext freshContext = context.WithConnection(fresh).WithReporter(freshReporter);
    // Both an unanswered listing and one without rows show as an empty expression, with no byte
    // written to the script and one failure counted.
    EXPECT_EQ(WriteTableStructure(freshContext, *sink.OpenScript("x"), "db", "t").expression, "");
    sink.CloseScript(false);
    EXPECT_EQ(sink.scripts.back().bytes, "");
    const std::string reason =
        answered ? "the listing holds no column" : "no answer for: SHOW FULL COLUMNS FROM `t` FROM `db`";
    EXPECT_EQ(LogTexts("error.log"),
              std::vector<std::string>{"ERROR QUERY: SHOW FULL COLUMNS FROM `t` FROM `db`: " + reason});
    EXPECT_EQ(LogTexts("quorlin.log"),
              std::vector<std::string>{"ERROR EXECUTE QUERY:\t SHOW FULL COLUMNS FROM `t` FROM `db`"});
    EXPECT_EQ(freshReporter.FailureCount(), 1);
  }
}

TEST_F(WriteTableStructureTest, WithoutFullSchemaOnlyAnInvisibleColumnNamesEveryColumn) {
  // A table created beforehand takes no value for an invisible column that
  // is not named; the tool's own table has it as a plain column.
  struct Case {
    const char* extraOfH;
    const char* opening;
  };
  // The word is also found behind another attribute. One invisible column makes the opening name
  // all three, so that every value has its column.
  const Case cases[] = {
      {"INVISIBLE", "INSERT IGNORE `t` (`id`,`g`,`h`) VALUES ("},
      {"STORED GENERATED, INVISIBLE", "INSERT IGNORE `t` (`id`,`g`,`h`) VALUES ("},
      {"", "INSERT IGNORE `t` VALUES ("},
  };
  for (const Case& c : cases) {
    for (const bool clientQuoting : {false, true}) {
      context.settings.clientQuoting = clientQuoting;
      // With all seven fields given, the last one is the Extra text that holds INVISIBLE and
      // VIRTUAL GENERATED.
      connection.answers["SHOW FULL COLUMNS FROM `t` FROM `db`"] = {
          {"id", "int(11)", std::nullopt, "NO", "PRI", std::nullopt, ""},
          {"g", "int(11)", std::nullopt, "YES", "", std::nullopt, "VIRTUAL GENERATED"},
          {"h", "text", "latin1_swedish_ci", "YES", "", std::nullopt, c.extraOfH}};
      const RowSelect select = WriteTableStructure(context, *sink.OpenScript("x"), "db", "t");
      sink.CloseScript(true);
      EXPECT_EQ(select.opening, c.opening) << c.extraOfH;
      EXPECT_EQ(select.expression, clientQuoting ? std::string("`id`,`g`,`h`")
                                                 : "CONCAT('" + std::string(c.opening) + "',QUOTE(`id`)),"
                                                   "CONCAT(',',QUOTE(`g`)),CONCAT(',',QUOTE(CONVERT(`h` USING utf8mb4)),');')");
      // The script's own table drops both attributes, so g and h are ordinary columns that accept
      // the inserted values.
      EXPECT_EQ(sink.scripts.back().bytes.substr(sink.scripts.back().bytes.rfind("CREATE TABLE")),
                "CREATE TABLE IF NOT EXISTS `t` (`id` int(11),`g` int(11),`h` text);\n");
    }
  }
}
