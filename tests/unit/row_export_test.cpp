/*
 * Runs ExportTableRows against a scripted connection and compares the script's bytes, the console,
 * the logs and the failure count. A test first puts rows into connection.answers under the exact
 * text of the count and row queries, then exports inside Captured and looks at what was left
 * behind. Rows come in three forms: statements composed by the server, raw fields, and plain
 * values that the client quotes. The sink gains a script with each export, so tests that export
 * repeatedly look at the last one.
 */
#include "dump/row_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/row_lines.h"
#include "dump_fixture.h"

TEST(RowExportTest, ProgressLineReturnsToTheStartOfTheLine) {
  EXPECT_EQ(ProgressLine(1000, 1001), "formating record 1000\tfrom 1001\r");
  // Counts beyond 32 bits are shown whole.
  EXPECT_EQ(ProgressLine(5000000000ULL, 6000000000ULL), "formating record 5000000000\tfrom 6000000000\r");
}

TEST(RowExportTest, TotalIsCappedByTheLimit) {
  struct Case {
    uint64_t count;
    const char* limit;
    uint64_t total;
  };
  // An empty limit caps nothing, while "0" is a real limit that leaves no rows. The longest one is
  // the largest unsigned 64-bit number, which must be read without wrapping round.
  const Case cases[] = {
      {3000, "", 3000}, {3000, "1500", 1500}, {3000, "5000", 3000}, {3000, "0", 0},
      {3000, "18446744073709551615", 3000}, {0, "10", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CappedRowTotal(c.count, c.limit), c.total) << c.limit;
}

namespace {

const char kQuery[] = "SELECT E FROM `t`";
const char kCount[] = "SELECT COUNT(*) FROM `t`";
// The opening repeats the start of each composed row, which lets the export tell where the table's
// name ends and the values begin.
const RowSelect kComposed{RowForm::kComposed, "E", "INSERT IGNORE `t` VALUES ("};

// Composed rows as the server would send them: one field per column.
std::vector<FakeRow> ComposedRows(size_t count) {
  std::vector<FakeRow> rows;
  for (size_t i = 1; i <= count; ++i) {
    // The statement is split into two fields so that a test can null the second, as the server
    // does with an expression it could not build.
    rows.push_back({"INSERT IGNORE `t` VALUES ('" + std::to_string(i) + "'", ",NULL);"});
  }
  return rows;
}

std::string ComposedLines(size_t from, size_t to) {
  std::string lines;
  // With to below from, as for a table without rows, the text is empty.
  for (size_t i = from; i <= to; ++i) lines += "INSERT IGNORE `t` VALUES ('" + std::to_string(i) + "',NULL);\n";
  return lines;
}

class ExportTableRowsTest : public DumpTest {
 protected:
  bool Export(bool composed = true) {
    bool ok = false;
    Captured([&] {
      // A default RowSelect asks for raw rows.
      ok = ExportTableRows(context, *sink.OpenScript("db/t.sql"), kQuery, "`t`", "db", "t", composed ? kComposed : RowSelect());
      sink.CloseScript(ok);
    });
    return ok;
  }
};

TEST_F(ExportTableRowsTest, OneLinePerRowAfterTheCount) {
  connection.answers[kCount] = {{"3"}};
  connection.answers[kQuery] = ComposedRows(3);
  EXPECT_TRUE(Export());
  EXPECT_EQ(sink.scripts[0].bytes, ComposedLines(1, 3));
  const std::vector<std::string> statements = {kCount, kQuery};
  EXPECT_EQ(connection.statements, statements);
  // The count is sent first but leaves no line in this log; only the row query does.
  EXPECT_EQ(LogTexts("quorlin.log"), std::vector<std::string>{std::string("EXECUTE QUERY:\t ") + kQuery});
  EXPECT_TRUE(console.empty());
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(ExportTableRowsTest, ProgressAfterEveryThousandRowsOverTheCappedTotal) {
  struct Case {
    size_t rows;
    const char* limit;
    std::string progress;
  };
  const std::string clear = "\t\t\t\t\t\t\t\t\r";
  // A progress line appears when a row follows a full thousand: 1000 rows give none, 1001 give
  // one. The tabs and the return that clear the line come at the end even when no progress was
  // shown.
  const Case cases[] = {
      {0, "", clear},
      {1000, "", clear},
      {1001, "", "formating record 1000\tfrom 1001\r" + clear},
      {2001, "", "formating record 1000\tfrom 2001\r" "formating record 2000\tfrom 2001\r" + clear},
      {1500, "1500", "formating record 1000\tfrom 1500\r" + clear},
  };
  for (const Case& c : cases) {
    // With a limit the count still reports the whole table, 3000 rows, while the row query answers
    // with the 1500 that the limit lets through. The progress total must therefore come from the
    // cap and not from the count.
    connection.answers[kCount] = {{c.limit[0] ? "3000" : std::to_string(c.rows)}};
    connection.answers[kQuery] = ComposedRows(c.rows);
    context.settings.limit = c.limit;
    EXPECT_TRUE(Export());
    EXPECT_EQ(progress, c.progress) << c.rows;
    EXPECT_EQ(sink.scripts.back().bytes, ComposedLines(1, c.rows)) << c.rows;
  }
}

TEST_F(ExportTableRowsTest, ARowThatCouldNotBeRenderedIsLeftOutAndFailsTheTable) {
  connection.answers[kCount] = {{"5"}};
  connection.answers[kQuery] = ComposedRows(5);
  // In a composed row a null field means that the statement is incomplete, so the whole row is
  // skipped. Rows 4 and 5 are still written, and the number reported counts from 1.
  connection.answers[kQuery][2][1] = std::nullopt;
  EXPECT_FALSE(Export());
  EXPECT_EQ(sink.scripts[0].bytes, ComposedLines(1, 2) + ComposedLines(4, 5));
  EXPECT_EQ(console, std::vector<std::string>{"Not render row 3 of table t, value longer than max_allowed_packet"});
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{"ERROR ROW: table=t, row=3"});
  EXPECT_EQ(reporter.FailureCount(), 1);
}

TEST_F(ExportTableRowsTest, LineBreaksInValuesAreEscapedButNotInTheOpeningLiteral) {
  // The line breaks belong to the table's name, where a backslash and an n would name another
  // table. Within a value the same bytes become escapes, so a row's statement breaks only where
  // its opening does.
  const std::string opening = "INSERT IGNORE `a\nb\rc` VALUES (";
  const std::string query = "SELECT E FROM `a\nb\rc`";
  // The export builds the count query from the quoted name it is given, so the answer has to be
  // stored under that name, line breaks included.
  connection.answers["SELECT COUNT(*) FROM `a\nb\rc`"] = {{"1"}};
  connection.answers[query] = {{opening + "'x\r\ny\n'", ",'\r');"}, {opening + "'\n'", ",'');"}};
  Captured([&] {
    EXPECT_TRUE(ExportTableRows(context, *sink.OpenScript("db/t.sql"), query, "`a\nb\rc`", "db", "a\nb\rc",
                                {RowForm::kComposed, "E", opening}));
    sink.CloseScript(true);
  });
  EXPECT_EQ(sink.scripts[0].bytes, opening + "'x\\r\\ny\\n','\\r');\n" + opening + "'\\n','');\n");
}

TEST_F(ExportTableRowsTest, RawRowsRunTheirFieldsTogetherAndNullWritesNothing) {
  connection.answers[kCount] = {{"1"}};
  connection.answers[kQuery] = {{"1", std::nullopt, std::string("a\n\0b", 4)}};
  EXPECT_TRUE(Export(false));
  // One byte from "1", none from the null, four from the last field and the closing line feed make
  // 6. The lengths are given because a string built from a literal alone would stop at the zero
  // byte.
  EXPECT_EQ(sink.scripts[0].bytes, std::string("1a\n\0b\n", 6));
}

TEST_F(ExportTableRowsTest, AStreamThatBreaksOffFailsTheTable) {
  connection.answers[kCount] = {{"5"}};
  connection.answers[kQuery] = ComposedRows(5);
  // The two rows that arrived stay in the script; the failed result and the reports are what mark
  // it as incomplete.
  connection.breaksAfter[kQuery] = 2;
  EXPECT_FALSE(Export());
  EXPECT_EQ(sink.scripts[0].bytes, ComposedLines(1, 2));
  EXPECT_EQ(console, std::vector<std::string>{"Not complete table t: Lost connection to server during query"});
  EXPECT_EQ(LogTexts("error.log"),
            std::vector<std::string>{std::string("ERROR QUERY: ") + kQuery + ": Lost connection to server during query"});
  EXPECT_EQ(reporter.FailureCount(), 1);
}

// What one export of the table left behind.
struct Outcome {
  bool ok = false;
  std::string bytes, progress;
  std::vector<std::string> console, errorLog, processLog, statements;
  int failures = 0;
  // The statements are left out on purpose: they may differ between the two ways of reading, and
  // the test compares them separately.
  bool operator==(const Outcome& o) const {
    return ok == o.ok && bytes == o.bytes && progress == o.progress && console == o.console &&
           errorLog == o.errorLog && processLog == o.processLog && failures == o.failures;
  }
};

class FewRowsTest : public ExportTableRowsTest {
 protected:
  Outcome ExportOnce(bool fewRows) {
    // Two exports are compared, so the second must not see the statements or logs of the first.
    // The failure count cannot be reset here and is taken as a difference.
    connection.statements.clear();
    std::remove("error.log");
    std::remove("quorlin.log");
    const int before = reporter.FailureCount();
    Outcome outcome;
    Captured([&] {
      outcome.ok = ExportTableRows(context, *sink.OpenScript("db/t.sql"), kQuery, "`t`", "db", "t", kComposed, fewRows);
      sink.CloseScript(outcome.ok);
    });
    outcome.bytes = sink.scripts.back().bytes;
    outcome.progress = progress;
    outcome.console = console;
    outcome.errorLog = LogTexts("error.log");
    outcome.processLog = LogTexts("quorlin.log");
    outcome.statements = connection.statements;
    outcome.failures = reporter.FailureCount() - before;
    return outcome;
  }
};

TEST_F(FewRowsTest, RowsReadBeforeTheCountWriteWhatACountedReadWrites) {
  struct Case {
    const char* name;
    size_t rows;
    const char* limit;
    size_t breakAfter;  // rows sent before the stream breaks off; -1: none
    size_t unrendered;  // the row (from 1) the server could not render; 0: none
    bool counted;       // the count was needed after all
  };
  const size_t none = static_cast<size_t>(-1);
  const Case cases[] = {
      {"empty", 0, "", none, 0, false},
      {"a few rows", 3, "", none, 0, false},
      {"the most read before counting", 999, "", none, 0, false},
      {"one more than the estimate allowed", 1000, "", none, 0, true},
      {"past the first progress line", 2001, "", none, 0, true},
      {"a limit below the rows", 3000, "10", none, 0, false},
      {"a stream broken off", 5, "", 2, 0, false},
      {"a row that could not be rendered", 5, "", none, 3, false},
      {"a row that could not be rendered in a table read twice", 1500, "", none, 1200, true},
  };
  for (const Case& c : cases) {
    std::vector<FakeRow> rows = ComposedRows(c.rows);
    if (c.unrendered) rows[c.unrendered - 1][1] = std::nullopt;
    // The scripted answer is cut to the limit here, since kQuery carries none. That leaves 10 of
    // 3000 rows, few enough to need no count.
    if (c.limit[0]) rows.resize(std::strtoull(c.limit, nullptr, 10));
    connection.answers[kCount] = {{std::to_string(c.rows)}};
    connection.answers[kQuery] = rows;
    connection.breaksAfter.clear();
    if (c.breakAfter != none) connection.breaksAfter[kQuery] = c.breakAfter;
    context.settings.limit = c.limit;
    // The counted export supplies the expected outcome for the other one, so no case has to spell
    // out its bytes or messages.
    const Outcome counted = ExportOnce(false);
    const Outcome read = ExportOnce(true);
    EXPECT_TRUE(read == counted) << c.name;
    const std::vector<std::string> first = {kQuery};
    // When the 1000th row turns up, the export counts after all and reads from the start again.
    // The rows and reports of the first read must then leave no trace: with 1500 rows, the
    // unrendered row 1200 is reported once.
    const std::vector<std::string> twice = {kQuery, kCount, kQuery};
    EXPECT_EQ(read.statements, c.counted ? twice : first) << c.name;
  }
}

TEST_F(ExportTableRowsTest, AFailedQueryWritesNothing) {
  // Neither query has an answer here, yet only the row query is reported.
  EXPECT_FALSE(Export());
  EXPECT_EQ(sink.scripts[0].bytes, "");
  EXPECT_EQ(console, std::vector<std::string>{std::string("Not read table t: no answer for: ") + kQuery});
  // The error log says why too.
  EXPECT_EQ(LogTexts("error.log"),
            std::vector<std::string>{std::string("ERROR QUERY: ") + kQuery + ": no answer for: " + kQuery});
  EXPECT_EQ(LogTexts("quorlin.log"), std::vector<std::string>{std::string("ERROR EXECUTE QUERY:\t ") + kQuery});
}

}  // namespace

namespace {

// The server sends the bare columns here, and the client writes the opening, quotes, commas and
// closing bracket around them.
const RowSelect kClientQuoted{RowForm::kClientQuoted, "`a`,`b`", "INSERT IGNORE `t` VALUES ("};

class ClientQuotedRowsTest : public DumpTest {
 protected:
  // The script's rows of a client-quoted export of rows.
  std::string Export(const std::vector<FakeRow>& rows, const RowSelect& select = kClientQuoted) {
    connection.answers[kCount] = {{std::to_string(rows.size())}};
    connection.answers[kQuery] = rows;
    Captured([&] {
      EXPECT_TRUE(ExportTableRows(context, *sink.OpenScript("db/t.sql"), kQuery, "`t`", "db", "t", select));
      sink.CloseScript(true);
    });
    return sink.scripts.back().bytes;
  }
};

TEST_F(ClientQuotedRowsTest, EachValueAsTheServersQuoteWritesItWithLineBreaksEscaped) {
  // Everything else, the other control bytes and every byte above 0x7F
  // included, passes unchanged.
  std::string unchanged;
  for (int byte = 0; byte < 256; ++byte) {
    // Six bytes are left out, the zero byte and the five listed, so 250 remain to pass through as
    // they are.
    if (byte != 0 && !std::strchr("\\'\r\n\x1a", byte)) unchanged += static_cast<char>(byte);
  }
  // A null becomes the bare word NULL, while the text NULL is quoted like any other. Literals are
  // split before the e because a hex escape takes in every hex digit that follows it.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "NULL"},
      {"NULL", "'NULL'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("\0", 1), "'\\0'"},
      {"\x1a", "'\\Z'"},
      {"\r\n", "'\\r\\n'"},
      {"\n\r", "'\\n\\r'"},
      {"\\0 \\n", "'\\\\0 \\\\n'"},
      {"''\\\\", "'\\'\\'\\\\\\\\'"},
      {std::string("a\0\x1a\r\n'\\b", 8), "'a\\0\\Z\\r\\n\\'\\\\b'"},
      {"\"double\"\t\x1b", "'\"double\"\t\x1b'"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80", "'Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80'"},
      {"\xff\xfe\x80", "'\xff\xfe\x80'"},
      {unchanged, "'" + unchanged + "'"},
  };
  for (const auto& [value, written] : cases) {
    // The value is tried as the first column and as the last, so it meets both the opening and the
    // closing bracket, with the comma on either side.
    EXPECT_EQ(Export({{value, "x"}}), "INSERT IGNORE `t` VALUES (" + written + ",'x');\n") << written;
    EXPECT_EQ(Export({{"x", value}}), "INSERT IGNORE `t` VALUES ('x'," + written + ");\n") << written;
  }
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(ClientQuotedRowsTest, RowsOfOneOrManyColumnsAndNullsAreStatements) {
  const std::vector<FakeRow> rows = {{"1", std::nullopt, "three"}, {std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(Export(rows),
            "INSERT IGNORE `t` VALUES ('1',NULL,'three');\n"
            "INSERT IGNORE `t` VALUES (NULL,NULL,NULL);\n");
  // A single column gets no comma, and a null in it must still give a complete statement.
  EXPECT_EQ(Export({{"5"}, {std::nullopt}}), "INSERT IGNORE `t` VALUES ('5');\nINSERT IGNORE `t` VALUES (NULL);\n");
  EXPECT_TRUE(console.empty());
  EXPECT_EQ(LogTexts("quorlin.log").back(), std::string("EXECUTE QUERY:\t ") + kQuery);
}

TEST_F(ClientQuotedRowsTest, TheOpeningIsWrittenAsComposedWithLineBreaksInTheNameRaw) {
  // Only the name in the opening has line breaks to keep; the value's own is escaped in the same
  // line.
  const RowSelect select{RowForm::kClientQuoted, "`v`", "INSERT IGNORE `a\nb\rc` VALUES ("};
  EXPECT_EQ(Export({{"x\ny"}}, select), "INSERT IGNORE `a\nb\rc` VALUES ('x\\ny');\n");
}

TEST_F(ClientQuotedRowsTest, ValuesLargerThanTheOutputBlocksKeepEveryByte) {
  // Escapes land on both sides of the 1 MiB block boundaries.
  std::string value;
  // Each of the 700000 steps adds two bytes, 1400000 in all and so more than one block. 220000 of
  // the steps add a pair that needs escaping, which makes the escaped value 1840000 bytes long.
  for (int i = 0; i < 700000; ++i) value += i % 7 == 0 ? "\\'" : i % 5 == 0 ? std::string("\0\n", 2) : "ab";
  std::string escaped;
  // The expected text is built byte by byte, apart from the export's own code. It handles just the
  // four escapes that can occur in this value.
  for (char c : value) {
    if (c == '\\' || c == '\'') escaped += std::string("\\") + c;
    else if (c == '\0') escaped += "\\0";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  const std::string line = "INSERT IGNORE `t` VALUES ('" + escaped + "',NULL);\n";
  // The second row starts in the middle of a block, so its escapes meet the boundaries at other
  // places than those of the first.
  EXPECT_EQ(Export({{value, std::nullopt}, {value, std::nullopt}}), line + line);
}

}  // namespace
