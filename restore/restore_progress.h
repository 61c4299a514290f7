// The restore's progress on standard output: a line redrawn on a terminal,
// one line per finished table otherwise, and the summary at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "log/run_reporter.h"
#include "restore/table_loader.h"

// The figures one progress line shows.
struct ProgressFigures {
  size_t tablesDone = 0;
  size_t tables = 0;
  uint64_t bytesDone = 0;
  uint64_t bytes = 0;
  uint64_t rows = 0;
  double seconds = 0;  // since the start
  bool totalsKnown = true;  // false while a stream still brings scripts
};

// "tables 3/10, 1.5/12.0 MiB, 20000 rows/s, 0:07 elapsed, 0:49 left": the
// estimate from the bytes read so far, "?" before the first byte. Without
// known totals: "tables 3, 1.5 MiB, 20000 rows/s, 0:07 elapsed".
std::string FormatProgressLine(const ProgressFigures& figures);

// "shop/orders.sql: 1200 rows, 0.31 s" and ", failed" when it failed.
std::string FormatTableLine(const TableOutcome& outcome);

// "Restored 9 of 10 tables, 120000 rows, 12582912 bytes, 7.25 s".
std::string FormatSummaryLine(size_t restored, const ProgressFigures& figures);

// The observer the loader reports to; any thread may call the observer
// methods, one thread Start and Finish.
class RestoreProgress : public LoadObserver {
 public:
  // terminal: standard output is a terminal, so the line is redrawn;
  // words: how the run words the loader's failures (kept, not copied).
  RestoreProgress(RunReporter& reporter, const RunWords& words, bool terminal, size_t tables, uint64_t bytes);
  RestoreProgress(const RestoreProgress&) = delete;
  RestoreProgress& operator=(const RestoreProgress&) = delete;
  ~RestoreProgress() override;

  // Scripts of a stream, whose totals grow as they arrive; the progress line
  // then shows no totals and no estimate.
  void AddScripts(size_t tables, uint64_t bytes);

  // Starts the clock and, on a terminal, the redraw at most four times a second.
  void Start();

  // Stops the redraw, clears the line and writes the summary line.
  void Finish(size_t restored);

  void BytesRead(uint64_t bytes) override;
  void RowsLoaded(uint64_t rows) override;
  void TableFinished(const TableOutcome& outcome) override;
  void Failed(const std::string& text) override;

 private:
  ProgressFigures Figures();
  void Redraw();

  RunReporter& reporter_;
  const RunWords& words_;
  const bool terminal_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread redraw_;
  std::chrono::steady_clock::time_point start_;
  ProgressFigures figures_;
  size_t drawnLength_ = 0;
};
