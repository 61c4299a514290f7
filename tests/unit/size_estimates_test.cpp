/*
 * Checks the size estimates taken from information_schema and the two decisions drawn from them.
 * EstimateSizes asks once per database and keeps the tables it was asked for; MaySplit and
 * HoldsFewRows then judge each estimate by rows, bytes and table type.
 */
#include "dump/size_estimates.h"

#include <gtest/gtest.h>

#include "fake_connection.h"

namespace {

// The fake looks its answers up by the whole query text, so this must match the real query letter
// for letter.
std::string EstimateQuery(const std::string& database) {
  return "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS, DATA_LENGTH FROM information_schema.TABLES WHERE "
         "TABLE_SCHEMA = '" + database + "' AND ENGINE = 'InnoDB'";
}

TEST(SizeEstimatesTest, OneQueryPerDatabaseForTheTablesAsked) {
  FakeConnection connection;
  connection.answers[EstimateQuery("a")] = {{"t", "BASE TABLE", "7", "16384"},
                                            {"unasked", "BASE TABLE", "1", "16384"},
                                            {"v", "SYSTEM VERSIONED", "300000", "90000000"},
                                            {"unknown", "BASE TABLE", std::nullopt, "16384"}};
  // Database b cannot be asked: its tables have no estimate, a's still do.
  const SizeEstimates sizes =
      EstimateSizes(connection, {{"a", "t"}, {"a", "v"}, {"a", "unknown"}, {"b", "t"}, {"a", "missing"}});
  EXPECT_EQ(connection.statements, (std::vector<std::string>{EstimateQuery("a"), EstimateQuery("b")}));
  // Five tables are asked and two remain: unknown has no row count, missing has no row in the
  // answer, and database b gives no answer. The unasked table is dropped as well.
  ASSERT_EQ(sizes.size(), 2u);
  const EstimatedSize& t = sizes.at({"a", "t"});
  EXPECT_EQ(t.rows, 7u);
  EXPECT_EQ(t.bytes, 16384u);
  EXPECT_TRUE(t.baseTable);
  EXPECT_FALSE(sizes.at({"a", "v"}).baseTable);
}

// The cases sit on both sides of each limit. Few rows means a base table under 500 rows and under
// 256 KiB. Splitting needs 100000 rows, or 1000 rows together with 32 MiB, so 999 rows are not
// split even at 1 GiB.
TEST(SizeEstimatesTest, WhatTheEstimateDecides) {
  const struct {
    uint64_t rows;
    uint64_t bytes;
    bool baseTable;
    bool maySplit;
    bool fewRows;
  } cases[] = {
      {0, 0, true, false, true},
      {499, (256 << 10) - 1, true, false, true},
      {500, 16384, true, false, false},
      {10, 256 << 10, true, false, false},
      {10, 16384, false, false, false},  // system-versioned: always counted
      {99999, (32 << 20) - 1, true, false, false},
      {100000, 0, true, true, false},
      {1000, 32 << 20, true, true, false},
      {999, 1 << 30, true, false, false},
  };
  for (const auto& c : cases) {
    const EstimatedSize size{c.rows, c.bytes, c.baseTable};
    EXPECT_EQ(MaySplit(size), c.maySplit) << c.rows << " rows, " << c.bytes << " bytes";
    EXPECT_EQ(HoldsFewRows(size), c.fewRows) << c.rows << " rows, " << c.bytes << " bytes";
  }
}

}  // namespace
