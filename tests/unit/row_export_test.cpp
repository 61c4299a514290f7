#include "dump/row_export.h"

#include <gtest/gtest.h>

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
  const Case cases[] = {
      {3000, "", 3000}, {3000, "1500", 1500}, {3000, "5000", 3000}, {3000, "0", 0},
      {3000, "18446744073709551615", 3000}, {0, "10", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CappedRowTotal(c.count, c.limit), c.total) << c.limit;
}
