/*
 * Sends what a run has to say to the console, the log files and standard output, or keeps it for
 * later. A reporting method works under mutex_ and then, as recording_ decides, either appends a
 * Record or writes. Replay feeds kept records through the same public methods of another reporter,
 * which writes them or records them in turn.
 */
#include "log/run_reporter.h"

#include <cstdio>

#include "log/console.h"
#include "log/log_file.h"

// The caller must hold mutex_, because records_ grows here. False means that the caller still has
// to write the lines itself.
bool RunReporter::Recorded(Kind kind, const std::string& first, const std::string& second,
                           const std::string& third) {
  if (!recording_) return false;
  records_.push_back({kind, first, second, third});
  return true;
}

size_t RunReporter::RecordCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void RunReporter::Replay(RunReporter& target, size_t from, size_t to) { ReplayRecords(target, from, to, nullptr); }

void RunReporter::ReplayWithTotal(RunReporter& target, size_t from, size_t to, uint64_t total) {
  ReplayRecords(target, from, to, &total);
}

// Holds this reporter's mutex_ throughout, so no push_back can move the record being read. The
// target's methods lock their own mutex, so target must be a different reporter.
void RunReporter::ReplayRecords(RunReporter& target, size_t from, size_t to, const uint64_t* total) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A range reaching past the end stops at the last record. Nothing is removed, so indexes taken
  // from RecordCount stay valid.
  for (size_t i = from; i < to && i < records_.size(); ++i) {
    const Record& record = records_[i];
    switch (record.kind) {
      case Kind::kFail: target.Fail(record.first, record.second, record.third); break;
      case Kind::kNotice: target.Notice(record.first, record.second); break;
      case Kind::kConsole: target.Console(record.first); break;
      case Kind::kProcessLog: target.ProcessLog(record.first); break;
      case Kind::kProgress: target.Progress(record.first); break;
      case Kind::kRowProgress: target.RowProgress(record.rows, total ? *total : record.total); break;
    }
  }
}

std::string ProgressLine(uint64_t rowsWritten, uint64_t total) {
  // With both numbers at 20 digits the line takes 17 + 20 + 6 + 20 + 1 = 64 characters plus the
  // terminator.
  char line[96];
  std::snprintf(line, sizeof line, "formating record %llu\tfrom %llu\r",
                static_cast<unsigned long long>(rowsWritten), static_cast<unsigned long long>(total));
  return line;
}

std::string QueryErrorLine(const std::string& query, const std::string& reason) {
  return "ERROR QUERY: " + query + (reason.empty() ? "" : ": " + reason);
}

void RunReporter::Fail(const std::string& consoleText, const std::string& errorLine,
                       const std::string& processLine) {
  // Counted before the recording check, so a kept failure counts here and once more in the target
  // that replays it.
  ++failures_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (Recorded(Kind::kFail, consoleText, errorLine, processLine)) return;
  if (!consoleText.empty()) ConsoleMessage(consoleText);
  if (!errorLine.empty()) WriteLogLine(errorLine, kErrorLogName);
  if (processLogEnabled_ && !processLine.empty()) WriteLogLine(processLine, kProcessLogName);
}

void RunReporter::Notice(const std::string& consoleText, const std::string& errorLine) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Recorded(Kind::kNotice, consoleText, errorLine)) return;
  if (!consoleText.empty()) ConsoleMessage(consoleText);
  if (!errorLine.empty()) WriteLogLine(errorLine, kErrorLogName);
}

void RunReporter::Console(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Recorded(Kind::kConsole, text)) return;
  ConsoleMessage(text);
}

void RunReporter::ProcessLog(const std::string& text) {
  // Checked before recording, unlike in Fail: with the switch off a recording reporter keeps
  // nothing to replay.
  if (!processLogEnabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (Recorded(Kind::kProcessLog, text)) return;
  WriteLogLine(text, kProcessLogName);
}

void RunReporter::Progress(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Recorded(Kind::kProgress, text)) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void RunReporter::RowProgress(uint64_t rowsWritten, uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recording_) {
    records_.push_back({Kind::kRowProgress, "", "", "", rowsWritten, total});
    return;
  }
  const std::string text = ProgressLine(rowsWritten, total);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void FailWith(const RunWords& words, const std::string& text, RunReporter& reporter) {
  // No process-log line is passed, so the failure goes to the console and the error log alone.
  reporter.Fail(words.console + text, words.errorTag + text);
}
