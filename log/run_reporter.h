// What a run tells its user (console messages, the error log, the process
// log, the progress line) and the count of failures that decides its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The error-log line of a query that failed: "ERROR QUERY: " + query + ": " +
// reason, the server's (or the tool's) reason as the console message has it
// (the query alone when there is none).
std::string QueryErrorLine(const std::string& query, const std::string& reason);

// The progress line after rowsWritten of a table's total rows:
// "formating record N\tfrom T\r".
std::string ProgressLine(uint64_t rowsWritten, uint64_t total);

// Passed to every part of the run that can fail. Any thread may call any
// method; the lines of one call are written together, never interleaved
// with another call's.
class RunReporter {
 public:
  // processLogEnabled: the log switch, whether the process log is written.
  explicit RunReporter(bool processLogEnabled) : processLogEnabled_(processLogEnabled) {}

  enum class Recording { kOn };
  // A reporter that writes nothing and keeps every call, so a table read
  // ahead on another thread can say its lines when its turn comes.
  RunReporter(bool processLogEnabled, Recording) : processLogEnabled_(processLogEnabled), recording_(true) {}
  RunReporter(const RunReporter&) = delete;
  RunReporter& operator=(const RunReporter&) = delete;

  // One failure of the run, counted also when a line cannot be written: the
  // console message, the error-log line and, with the log switch, the
  // process-log line, each left out when empty.
  void Fail(const std::string& consoleText, const std::string& errorLine, const std::string& processLine = "");

  // Messages that are not a failure of the run (either left out when empty).
  void Notice(const std::string& consoleText, const std::string& errorLine);

  // One console message.
  void Console(const std::string& text);

  // One process-log line, when the log switch is on.
  void ProcessLog(const std::string& text);

  // Progress text on standard output, as it is (it carries its own line control).
  void Progress(const std::string& text);

  // The progress line of a table's rows (ProgressLine). A recording
  // reporter keeps the numbers, so that a total not known while the rows
  // were read can be put in when they are replayed.
  void RowProgress(uint64_t rowsWritten, uint64_t total);

  // Number of failures reported so far.
  int FailureCount() const { return failures_; }

  bool ProcessLogEnabled() const { return processLogEnabled_; }

  // Calls recorded so far by a recording reporter (0 for any other).
  size_t RecordCount();

  // Makes target report the recorded calls [from, to) in the order they were
  // made, failures counted there; calls may still be recorded meanwhile.
  void Replay(RunReporter& target, size_t from, size_t to);

  // Replay, every row-progress line showing total instead of its own.
  void ReplayWithTotal(RunReporter& target, size_t from, size_t to, uint64_t total);

 private:
  enum class Kind { kFail, kNotice, kConsole, kProcessLog, kProgress, kRowProgress };
  struct Record {
    Kind kind;
    std::string first, second, third;
    uint64_t rows = 0, total = 0;  // of a row-progress line
  };
  void ReplayRecords(RunReporter& target, size_t from, size_t to, const uint64_t* total);
  // True when the call was kept instead of written.
  bool Recorded(Kind kind, const std::string& first, const std::string& second = "",
                const std::string& third = "");

  const bool processLogEnabled_;
  const bool recording_ = false;
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::vector<Record> records_;  // guarded by mutex_
};

// The words of one run's failures: "restore" gives "Not restore ..." on the
// console and "ERROR RESTORE: ..." in the error log.
struct RunWords {
  const char* console;   // "Not restore "
  const char* errorTag;  // "ERROR RESTORE: "
};

// Reports one failure in the run's words: console words + text, error-log
// tag + text. Where a restore or verify words its failures, once.
void FailWith(const RunWords& words, const std::string& text, RunReporter& reporter);
