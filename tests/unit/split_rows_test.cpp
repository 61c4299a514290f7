/*
 * Checks that a table read in key ranges over several connections gives exactly the export that a
 * single read gives. The first tests cover the parts: the WHERE clause of a range, the spreading
 * of cut points over an integer span, and the choice of a key to split on. The rest export a
 * KeyedTable, which answers range queries from a sorted list of ids, once without readers and once
 * with EagerReaders, and compare script, progress, manifest record and messages. How many rows
 * each range held is checked on the side.
 */
#include "dump/split_rows.h"

#include <gtest/gtest.h>

#include <optional>

#include "dump/row_export.h"
#include "dump_fixture.h"

namespace {

// The decimal number that follows the first `marker` in `query`, if digits do.
std::optional<uint64_t> NumberAfter(const std::string& query, const std::string& marker) {
  const size_t at = query.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t end = at + marker.size();
  uint64_t value = 0;
  while (end < query.size() && query[end] >= '0' && query[end] <= '9') value = value * 10 + (query[end++] - '0');
  // The end has not moved past the marker, so no digit followed it; this keeps a missing number
  // apart from a 0.
  if (end == at + marker.size()) return std::nullopt;
  return value;
}

// The decimal number that follows the last `marker` in `query` and ends it.
std::optional<uint64_t> NumberEnding(const std::string& query, const std::string& marker) {
  const size_t at = query.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string digits = query.substr(at + marker.size());
  // The number must run to the end of the query. In a query ending in LIMIT 1 OFFSET 7 the LIMIT
  // marker gives nothing, because its rest is not all digits, while the OFFSET marker gives 7.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

// A range leaves out its lower bound and includes its upper one, so neighbours can share a bound
// without repeating or losing a row. Several columns are compared from left to right: a later
// column counts only where the earlier ones are equal.
TEST(SplitKeyTest, RangesFollowEveryColumnOfTheKeyInItsOwnLiteral) {
  const SplitKey one{"PRIMARY", {{"id", KeyLiteral::kNumber}}};
  const SplitKey two{"u", {{"a`b", KeyLiteral::kText}, {"c", KeyLiteral::kBytes}}};
  // Text gets its quote and its backslash doubled, while bytes are written in hexadecimal, the
  // three here as 0027FF. The length is passed because the first byte is a NUL, which would
  // otherwise end the string at once.
  const KeyValue low = {"it's \\", std::string("\0'\xff", 3)};
  const KeyValue high = {"z", "A"};
  const KeyValue five = {"5"};
  const struct {
    const SplitKey& key;
    // A null bound leaves the range open on that side.
    const KeyValue* after;
    const KeyValue* upTo;
    const char* clause;
  } cases[] = {
      {one, nullptr, nullptr, " FORCE INDEX (`PRIMARY`) ORDER BY `id`"},
      {one, &five, nullptr, " FORCE INDEX (`PRIMARY`) WHERE `id` > 5 ORDER BY `id`"},
      {one, nullptr, &five, " FORCE INDEX (`PRIMARY`) WHERE `id` <= 5 ORDER BY `id`"},
      {two, &low, &high,
       " FORCE INDEX (`u`) WHERE (`a``b` > 'it''s \\\\' OR (`a``b` = 'it''s \\\\' AND `c` > X'0027FF'))"
       " AND (`a``b` < 'z' OR (`a``b` = 'z' AND `c` <= X'41')) ORDER BY `a``b`,`c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyRangeClause(c.key, c.after, c.upTo), c.clause);
}

// From 1 to 10 in 3 pieces the span of 9 gives steps of 3, hence the points 4 and 7. Between 1 and
// 3 only 2 lies inside, however many pieces are asked. The two widest cases span all 64 bits,
// unsigned and signed, so a difference taken in a signed 64-bit type would overflow. Bounds that
// are not integers or stand in the wrong order give no points.
TEST(SplitKeyTest, IntegerSpansAreSpreadEvenlyWithoutRepeatsOrTheEnds) {
  const struct {
    const char* first;
    const char* last;
    uint64_t pieces;
    std::vector<std::string> points;
  } cases[] = {
      {"1", "10", 3, {"4", "7"}},
      {"-5", "5", 2, {"0"}},
      {"1", "3", 10, {"2"}},
      {"7", "7", 4, {}},
      {"0", "18446744073709551615", 2, {"9223372036854775807"}},
      {"-9223372036854775808", "9223372036854775807", 2, {"-1"}},
      {"1.5", "3", 2, {}},
      {"9", "1", 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpreadBetween(c.first, c.last, c.pieces), c.points) << c.first << ".." << c.last;
  }
}

// These texts are the keys under which the fake finds its answers, so they must equal the queries
// sent by the code under test.
const char kTables[] = "SELECT ENGINE, CREATE_OPTIONS FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'db' AND TABLE_NAME = 't'";
const char kIndexes[] = "SHOW INDEX FROM `t` FROM `db`";
const char kColumns[] =
    "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'db' AND TABLE_NAME = 't'";
const char kRowQuery[] = "SELECT E FROM `t`";

// One row of SHOW INDEX: Non_unique, Key_name, Column_name, Collation, Sub_part, Null.
FakeRow IndexRow(const char* nonUnique, const char* name, const char* column, const char* collation = "A",
                 std::optional<std::string> subPart = std::nullopt, const char* null = "") {
  // The sequence number is 1 in every row, also for the second column of a key, so the column
  // order of a composite key can only come from the order of its rows.
  return {"t", nonUnique, name, "1", column, collation, "10", subPart, std::nullopt, null, "BTREE", "", ""};
}

// InnoDB stores rows in the order of the primary key or, without one, of the first unique key
// whose columns are all NOT NULL. Ranges of that key joined together equal a plain read only if
// the plain read follows the same order, so its plan is asked as well. A read over a secondary
// index returns the rows in another order and rules the split out.
TEST(SplitKeyTest, OnlyTheKeyInnodbClustersOnAndAPlainReadFollowsSplitsATable) {
  struct Case {
    const char* name;
    std::vector<FakeRow> table;
    std::vector<FakeRow> indexes;
    std::vector<FakeRow> columns;
    std::vector<FakeRow> plan;
    const char* index;  // null: not split
    std::vector<KeyLiteral> literals;
  };
  const FakeRow innodb = {"InnoDB", ""};
  // A full scan: the type is ALL and no key is named, which for InnoDB means reading in the order
  // of the clustered key.
  const FakeRow scan = {"1", "SIMPLE", "t", "ALL", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<FakeRow> intId = {{"id", "int", std::nullopt}, {"v", "varchar", "utf8mb4"}};
  const Case cases[] = {
      {"a primary key", {innodb}, {IndexRow("0", "PRIMARY", "id")}, intId, {scan}, "PRIMARY", {KeyLiteral::kNumber}},
      {"a composite key of text and bytes", {innodb},
       {IndexRow("0", "PRIMARY", "a"), IndexRow("0", "PRIMARY", "b"), IndexRow("1", "k", "v")},
       {{"a", "varchar", "latin1"}, {"b", "varbinary", std::nullopt}, {"v", "int", std::nullopt}}, {scan},
       "PRIMARY", {KeyLiteral::kText, KeyLiteral::kBytes}},
      {"no primary key: the first unique key of NOT NULL columns", {innodb},
       {IndexRow("0", "u", "v"), IndexRow("1", "k", "id")}, intId, {scan}, "u", {KeyLiteral::kText}},
      {"a unique key with a NULL column", {innodb}, {IndexRow("0", "u", "v", "A", std::nullopt, "YES")}, intId,
       {scan}, nullptr, {}},
      {"no unique key", {innodb}, {IndexRow("1", "k", "id")}, intId, {scan}, nullptr, {}},
      {"MyISAM", {{"MyISAM", ""}}, {IndexRow("0", "PRIMARY", "id")}, intId, {scan}, nullptr, {}},
      {"partitioned", {{"InnoDB", "partitioned"}}, {IndexRow("0", "PRIMARY", "id")}, intId, {scan}, nullptr, {}},
      {"a prefix of a column", {innodb}, {IndexRow("0", "PRIMARY", "v", "A", "10")}, intId, {scan}, nullptr, {}},
      {"a descending key", {innodb}, {IndexRow("0", "PRIMARY", "id", "D")}, intId, {scan}, nullptr, {}},
      {"a floating-point key", {innodb}, {IndexRow("0", "PRIMARY", "f")}, {{"f", "double", std::nullopt}}, {scan},
       nullptr, {}},
      {"a plain read over a covering secondary index", {innodb}, {IndexRow("0", "PRIMARY", "id")}, intId,
       {{"1", "SIMPLE", "t", "index", std::nullopt, "k", "5"}}, nullptr, {}},
      {"a plain read over the key itself", {innodb}, {IndexRow("0", "PRIMARY", "id")}, intId,
       {{"1", "SIMPLE", "t", "index", std::nullopt, "PRIMARY", "4"}}, "PRIMARY", {KeyLiteral::kNumber}},
  };
  for (const Case& c : cases) {
    FakeConnection connection;
    connection.answers[kTables] = c.table;
    connection.answers[kIndexes] = c.indexes;
    connection.answers[kColumns] = c.columns;
    connection.answers[std::string("EXPLAIN ") + kRowQuery] = c.plan;
    SplitKey key;
    const bool found = FindSplitKey(connection, "db", "t", kRowQuery, &key);
    EXPECT_EQ(found, c.index != nullptr) << c.name;
    // Without a key there is nothing to compare, and a null name must not reach the string
    // comparison below.
    if (!found || !c.index) continue;
    EXPECT_EQ(key.index, c.index) << c.name;
    std::vector<KeyLiteral> literals;
    for (const KeyColumn& column : key.columns) literals.push_back(column.literal);
    EXPECT_EQ(literals, c.literals) << c.name;
  }
}

const char kEstimate[] =
    "SELECT TABLE_ROWS, AVG_ROW_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'db' AND TABLE_NAME = 't'";

// A table of ids 3, 6, 9, ... (or others, in increasing order) whose
// composed rows a connection reads in key ranges as the server would: the
// dives, counts and ranges of an `id` key.
class KeyedTable : public FakeConnection {
 public:
  explicit KeyedTable(uint64_t rows) : KeyedTable(Multiples(rows)) {}
  // The ids must be in increasing order, as the range queries find their bounds by binary search.
  explicit KeyedTable(std::vector<uint64_t> ids) : ids_(std::move(ids)) {
    answers[kTables] = {{"InnoDB", ""}};
    answers[kIndexes] = {IndexRow("0", "PRIMARY", "id")};
    answers[kColumns] = {{"id", "int", std::nullopt}};
    // Matched by prefix, so that the plan is also found for a row query with more text after it,
    // such as a LIMIT.
    answersByPrefix[std::string("EXPLAIN ") + kRowQuery] = {{"1", "SIMPLE", "t", "ALL", std::nullopt, std::nullopt, "4"}};
    answers["SELECT COUNT(*) FROM `t`"] = {{std::to_string(ids_.size())}};
  }
  // A range read after the first breaks off after this many rows, once.
  size_t breakRangeAfter = static_cast<size_t>(-1);
  // Every 70001st row, from the 8th, is too long for the server to render.
  bool unrenderable = true;

  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override {
    const bool range = query.find(" FORCE INDEX ") != std::string::npos;
    // Whatever is neither a range nor the row query, such as the count of the whole table, is
    // answered from the prepared answers.
    if (!range && query.rfind(kRowQuery, 0) != 0) return FakeConnection::Query(query, streamed);
    // The base class is bypassed from here on, so the query has to be recorded here for tests that
    // look through the statements.
    statements.push_back(query);
    // Indexes of the first row and past the last in the range.
    uint64_t first = 0;
    uint64_t end = ids_.size();
    // The number of ids up to a value serves as an index on both sides. With ids 3, 6 and 9, a
    // lower bound of 6 gives 2, the position of 9, and an upper bound of 6 also gives 2, one past
    // the last row included.
    const auto rowsUpTo = [this](uint64_t id) { return std::upper_bound(ids_.begin(), ids_.end(), id) - ids_.begin(); };
    if (const auto bound = NumberAfter(query, "`id` > ")) first = rowsUpTo(*bound);
    if (const auto bound = NumberAfter(query, "`id` <= ")) end = std::min<uint64_t>(end, rowsUpTo(*bound));
    // The marker with a space after the sign does not match the one with an equals sign, so a
    // query is not bounded twice. The bound must be at least 1, as the subtraction is unsigned.
    if (const auto bound = NumberAfter(query, "`id` < ")) end = std::min<uint64_t>(end, rowsUpTo(*bound - 1));
    answer_.clear();
    const auto one = [this] { return std::make_unique<FakeResult>(*this, answer_, static_cast<size_t>(-1)); };
    if (query.rfind("SELECT COUNT(*) ", 0) == 0) {
      // A range may hold no ids, and then the unsigned difference must not be taken.
      answer_.push_back({std::to_string(end > first ? end - first : 0)});
      return one();
    }
    // Has to come before the LIMIT case below, which would also match this ending and return the
    // first row of the range in place of the last.
    if (query.find(" DESC LIMIT 1") != std::string::npos) {
      if (end > first) answer_.push_back({std::to_string(ids_[end - 1])});
      return one();
    }
    // Steps a number of rows into the range to find a key to cut at; a step past the end gives no
    // row.
    if (const auto offset = NumberEnding(query, " OFFSET ")) {
      const uint64_t at = first + *offset;
      if (at < end) answer_.push_back({std::to_string(ids_[at])});
      return one();
    }
    if (const auto limit = NumberEnding(query, " LIMIT ")) end = std::min<uint64_t>(end, first + *limit);
    for (uint64_t i = first; i < end; ++i) {
      const std::string id = std::to_string(ids_[i]);
      // The position counts from the start of the table, not of the range, so the same rows fail
      // however the table is cut. Of 262144 rows these are the positions 7, 70008, 140009 and
      // 210010.
      answer_.push_back({"INSERT IGNORE `t` VALUES ('" + id + "'", unrenderable && i % 70001 == 7 ? std::nullopt : std::optional<std::string>(",'x');")});
    }
    size_t breakAfter = static_cast<size_t>(-1);
    // Only a read of rows that starts beyond the first row gets this far with a break set; counts
    // and single keys have returned above and do not use it up. Resetting it lets the reads that
    // follow run to their end.
    if (range && breakRangeAfter != static_cast<size_t>(-1) && first > 0) {
      breakAfter = breakRangeAfter;
      breakRangeAfter = static_cast<size_t>(-1);
    }
    return std::make_unique<FakeResult>(*this, answer_, breakAfter);
  }

  static std::vector<uint64_t> Multiples(uint64_t rows) {
    std::vector<uint64_t> ids;
    for (uint64_t i = 1; i <= rows; ++i) ids.push_back(3 * i);
    return ids;
  }

 private:
  const std::vector<uint64_t> ids_;
  std::vector<FakeRow> answer_;
};

// Other connections that take each range as soon as it is queued, on the
// queuing thread, or (reclaim) none, so the table's own reads them all.
class EagerReaders : public ChunkReaders {
 public:
  EagerReaders(KeyedTable& helper, bool reclaim) : helper_(helper), reclaim_(reclaim) {}
  size_t Count() const override { return 3; }
  bool MayBeLarge(const std::string&, const std::string&) const override { return large; }
  void Queue(RowChunk* chunk) override {
    ++queued;
    // Counted before the reclaim check, so that the number is right in both modes.
    if (!chunk->countOnly) ++reads;
    if (reclaim_) return;
    // The range is finished when Queue returns, so WaitDone has nothing to wait for and IsDone can
    // answer true at once. With reclaim the range stays unread until the owner takes it back.
    ReadChunk(helper_, *chunk, true);
    if (!chunk->countOnly) readRows.push_back(chunk->rows);
  }
  bool Reclaim(RowChunk*) override { return reclaim_; }
  void WaitDone(RowChunk*) override {}
  bool IsDone(RowChunk*) override { return !reclaim_; }
  bool large = false;  // what the run's estimate says of every table
  int queued = 0;
  int reads = 0;                  // of them ranges to read, not to count
  std::vector<uint64_t> readRows;  // the rows of each range read, without reclaim

 private:
  KeyedTable& helper_;
  bool reclaim_;
};

// Where two exports first differ, briefly (the scripts are megabytes).
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The shorter list is filled up, so an extra item at the end shows as a difference too.
    const std::string x = i < a.size() ? a[i] : "<none>";
    const std::string y = i < b.size() ? b[i] : "<none>";
    if (x == y) continue;
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
    // Shows up to 80 bytes before the difference. The position is never beyond the end of either
    // text, so both cuts are valid.
    const size_t from = at < 80 ? 0 : at - 80;
    return "item " + std::to_string(i) + " at byte " + std::to_string(at) + ": " + x.substr(from, 160) +
           "\n  against: " + y.substr(from, 160);
  }
  return "";
}

class SplitRowsTest : public DumpTest {
 protected:
  // What one export of the table left: script, progress, console, logs.
  std::vector<std::string> Export(KeyedTable& table, ChunkReaders* readers, const std::string& limit,
                                  bool* ok) {
    // The limit goes into the settings as well as into the composed query below, so the two agree
    // for each export.
    context.settings.limit = limit;
    DumpContext scoped = context.WithConnection(table);
    // Null readers mean one read over the table's own connection, the result that split exports
    // are measured against.
    scoped.chunkReaders = readers;
    const RowSelect select{RowForm::kComposed, "E", "INSERT IGNORE `t` VALUES ("};
    Captured([&] {
      *ok = ExportTableRows(scoped, *sink.OpenScript("db/t.sql"), ComposeRowSelect("`t`", "E", limit), "`t`", "db",
                            "t", select);
      sink.CloseScript(*ok);
    });
    const ManifestScript& record = sink.Placed().back();
    // The manifest's record of it too: rows counted range by range.
    std::vector<std::string> left = {sink.scripts.back().bytes, progress,
                                     "manifest: " + std::to_string(record.rows) + " rows, " + record.sha256};
    for (const std::string& line : console) left.push_back("console: " + line);
    for (const std::string& line : LogTexts("error.log")) left.push_back("error: " + line);
    for (const std::string& line : LogTexts("quorlin.log")) left.push_back("log: " + line);
    // The logs are removed so that the next export of the same test starts with empty ones;
    // otherwise its result would repeat these lines.
    std::remove("error.log");
    std::remove("quorlin.log");
    return left;
  }
};

TEST_F(SplitRowsTest, RangesReadByAnyConnectionWriteWhatOneReadWrites) {
  for (const char* limit : {"", "250001", "10"}) {
    for (const bool reclaim : {false, true}) {
      // Large by the estimate: counted range by range, with no estimate of
      // its rows, so that its two first ranges must be cut by steps.
      for (const bool large : {false, true}) {
        // The tables record statements and change while they are read, so each comparison starts
        // with new ones.
        KeyedTable whole(262144);
        KeyedTable owner(262144);
        KeyedTable helper(262144);
        EagerReaders readers(helper, reclaim);
        readers.large = large;
        bool wholeOk = true;
        bool splitOk = true;
        const std::vector<std::string> one = Export(whole, nullptr, limit, &wholeOk);
        EXPECT_EQ(FirstDifference(Export(owner, &readers, limit, &splitOk), one), "") << limit << reclaim << large;
        // The row at position 7 cannot be rendered and lies within the first 10, so the export
        // fails under each of the three limits.
        EXPECT_FALSE(wholeOk) << "the rows that cannot be rendered fail the table";
        EXPECT_EQ(splitOk, wholeOk);
        // Ten rows are too few to share out, so at most one range is queued for them.
        EXPECT_EQ(readers.reads > 1, std::string(limit) != "10") << limit << large;
        const bool counted = std::find(owner.statements.begin(), owner.statements.end(), "SELECT COUNT(*) FROM `t`") !=
                             owner.statements.end();
        EXPECT_EQ(counted, !large) << limit << large;
      }
    }
  }
}

TEST_F(SplitRowsTest, SparseAndCrowdedKeysGiveNoEmptyRangeAndNoGiantOne) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
  };
  // Nearly all the ids lie far from the first two, so cutting the key's span evenly would give
  // many empty ranges and one with almost every row.
  std::vector<uint64_t> sparse = {1, 2};
  std::vector<uint64_t> crowded;
  for (uint64_t i = 0; i < 200000; ++i) sparse.push_back(1000000000 + i);
  for (uint64_t i = 0; i < 230000; ++i) crowded.push_back(500000 + i);
  // After 230000 neighbouring ids, these spread out ever more widely, up to 900000000000000. An
  // even cut of the span would put the whole crowded part in one range.
  for (uint64_t i = 1; i <= 30000; ++i) crowded.push_back(1000000 * i * i);
  for (const Case& c : {Case{"sparse", sparse}, Case{"crowded", crowded}}) {
    for (const bool large : {false, true}) {
      KeyedTable whole(c.ids);
      KeyedTable owner(c.ids);
      KeyedTable helper(c.ids);
      owner.answers[kEstimate] = {{std::to_string(c.ids.size()), "0"}};
      EagerReaders readers(helper, false);
      readers.large = large;
      bool ok = true;
      const std::vector<std::string> one = Export(whole, nullptr, "", &ok);
      EXPECT_EQ(FirstDifference(Export(owner, &readers, "", &ok), one), "") << c.name << large;
      // Ranges of 20,000 rows, the fewest a range holds.
      ASSERT_GT(readers.readRows.size(), 5u) << c.name;
      for (const uint64_t rows : readers.readRows) {
        EXPECT_GT(rows, 0u) << c.name << large;
        // Twice the 20,000 rows aimed at is the most a range may hold.
        EXPECT_LE(rows, 40000u) << c.name << large;
      }
    }
  }
}

TEST_F(SplitRowsTest, TheFirstRangesAreNarrowAndWidenUpToTheOthers) {
  // Rows of 4000 bytes: ranges of at least 4194 rows, most of 16384.
  KeyedTable whole(262144);
  KeyedTable owner(262144);
  KeyedTable helper(262144);
  // The server's estimate of rows and of bytes per row. The lower limit of 4194 rows is 16 MiB
  // divided by 4000 bytes.
  owner.answers[kEstimate] = {{"262144", "4000"}};
  EagerReaders readers(helper, false);
  readers.large = true;
  bool wholeOk = true;
  bool splitOk = true;
  const std::vector<std::string> one = Export(whole, nullptr, "", &wholeOk);
  EXPECT_EQ(FirstDifference(Export(owner, &readers, "", &splitOk), one), "");
  EXPECT_EQ(splitOk, wholeOk);
  const std::vector<uint64_t>& rows = readers.readRows;
  ASSERT_GT(rows.size(), 8u);
  EXPECT_LT(rows[0], 6000u);
  // The first range is kept short and the second is already wider; the last check below shows that
  // the widening reaches about the usual size.
  EXPECT_LT(rows[0], rows[1]);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_GE(rows[i], 4194u) << i;
    EXPECT_LE(rows[i], 2 * 16384u) << i;
  }
  EXPECT_GT(*std::max_element(rows.begin(), rows.end()), 16000u);
}

TEST_F(SplitRowsTest, AFewThousandWideRowsAreSplitInSmallerRangesAndNarrowOnesAreReadWhole) {
  struct Case {
    const char* rowLength;  // the server's estimate
    int ranges;             // 0: read whole
  };
  // 5000 rows of 40,000 bytes: ranges of 16 MiB of them, 419 rows.
  for (const Case& c : {Case{"40000", 12}, Case{"100", 0}}) {
    KeyedTable whole(5000);
    KeyedTable owner(5000);
    KeyedTable helper(5000);
    owner.answers[kEstimate] = {{"5000", c.rowLength}};
    EagerReaders readers(helper, false);
    bool wholeOk = true;
    bool splitOk = true;
    const std::vector<std::string> one = Export(whole, nullptr, "", &wholeOk);
    EXPECT_EQ(FirstDifference(Export(owner, &readers, "", &splitOk), one), "") << c.rowLength;
    EXPECT_EQ(splitOk, wholeOk);
    EXPECT_EQ(readers.reads, c.ranges) << c.rowLength;
  }
}

TEST_F(SplitRowsTest, ARangeThatBreaksOffFailsTheTableAndNoLaterRangeIsWritten) {
  KeyedTable owner(262144);
  KeyedTable helper(262144);
  // With all rows rendered, the broken connection is the only thing that can fail this export.
  owner.unrenderable = helper.unrenderable = false;
  helper.breakRangeAfter = 100;
  helper.goneAfterBreak = true;
  EagerReaders readers(helper, false);
  bool ok = true;
  const std::vector<std::string> left = Export(owner, &readers, "", &ok);
  EXPECT_FALSE(ok);
  // The first range, then 100 rows of the second.
  ASSERT_GE(readers.readRows.size(), 2u);
  // Rows received before the break stay in the script, while later ranges are left out even if a
  // reader has already finished them.
  const uint64_t lines = readers.readRows[0] + 100;
  const std::string& script = left[0];
  EXPECT_EQ(static_cast<uint64_t>(std::count(script.begin(), script.end(), '\n')), lines);
  // The 21 characters are 10 for the label, 5 digits and 6 for the word after them, so this holds
  // for counts from 10000 to 99999.
  EXPECT_EQ(left[2].substr(0, 21), "manifest: " + std::to_string(lines) + " rows,");
  // The first three items are the script, the progress and the manifest record; the messages
  // follow in the order console, error log, run log. They quote the query of the whole table, not
  // that of the range that broke.
  const std::vector<std::string> messages(left.begin() + 3, left.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"console: Not complete table t: Lost connection to server during query",
                                                "error: ERROR QUERY: SELECT E FROM `t`",
                                                "log: EXECUTE QUERY:\t SELECT E FROM `t`"}));
}

}  // namespace
