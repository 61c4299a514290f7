#include "log/run_reporter.h"

#include <cstdio>

#include "log/console.h"
#include "log/log_file.h"

void RunReporter::Fail(const std::string& consoleText, const std::string& errorLine,
                       const std::string& processLine) {
  ++failures_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!consoleText.empty()) ConsoleMessage(consoleText);
  if (!errorLine.empty()) WriteLogLine(errorLine, kErrorLogName);
  if (processLogEnabled_ && !processLine.empty()) WriteLogLine(processLine, kProcessLogName);
}

void RunReporter::Notice(const std::string& consoleText, const std::string& errorLine) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!consoleText.empty()) ConsoleMessage(consoleText);
  if (!errorLine.empty()) WriteLogLine(errorLine, kErrorLogName);
}

void RunReporter::Console(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConsoleMessage(text);
}

void RunReporter::ProcessLog(const std::string& text) {
  if (!processLogEnabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLogLine(text, kProcessLogName);
}

void RunReporter::Progress(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
