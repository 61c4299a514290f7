/*
 * Compares the progress, table and summary lines with their exact text, from figures filled in by
 * position.
 */
#include "restore/restore_progress.h"

#include <gtest/gtest.h>

namespace {

TEST(RestoreProgressTest, TheLineShowsTablesBytesRateElapsedAndWhatIsLeft) {
  const double mib = 1024 * 1024;
  struct Case {
    ProgressFigures figures;
    const char* line;
  } cases[] = {
      {{0, 3, 0, static_cast<uint64_t>(12 * mib), 0, 0.0}, "tables 0/3, 0.0/12.0 MiB, 0 rows/s, 0:00 elapsed, ? left"},
      {{1, 3, static_cast<uint64_t>(3 * mib), static_cast<uint64_t>(12 * mib), 20000, 10.0},
       "tables 1/3, 3.0/12.0 MiB, 2000 rows/s, 0:10 elapsed, 0:30 left"},
      {{3, 3, static_cast<uint64_t>(12 * mib), static_cast<uint64_t>(12 * mib), 90000, 3725.0},
       "tables 3/3, 12.0/12.0 MiB, 24 rows/s, 1:02:05 elapsed, 0:00 left"},
  };
  // In the second case 3 of 12 MiB took 10 s, so the other 9 need 30 s more; with no bytes done
  // there is no rate to reckon from, hence the question mark. In the third, 90000 rows over 3725 s
  // are 24.16 a second, shown as 24.
  for (const Case& c : cases) EXPECT_EQ(FormatProgressLine(c.figures), c.line);
}

TEST(RestoreProgressTest, TableAndSummaryLines) {
  ScriptEntry script;
  script.name = "shop/orders.sql";
  TableOutcome outcome{&script, 1200, 0.314, false};
  EXPECT_EQ(FormatTableLine(outcome), "shop/orders.sql: 1200 rows, 0.31 s");
  outcome.failed = true;
  EXPECT_EQ(FormatTableLine(outcome), "shop/orders.sql: 1200 rows, 0.31 s, failed");
  ProgressFigures figures{10, 10, 12582912, 12582912, 120000, 7.254};
  EXPECT_EQ(FormatSummaryLine(9, figures), "Restored 9 of 10 tables, 120000 rows, 12582912 bytes, 7.25 s");
}

}  // namespace
