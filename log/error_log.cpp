/*
 * Logs errors and keeps their process-wide count.
 */
#include "log/error_log.h"

#include <atomic>

#include "log/log_file.h"

namespace {
// Atomic, so increments from concurrent threads are not lost.
std::atomic<int> errorCount{0};
}

void LogRunError(const std::string& text) {
  ++errorCount;
  WriteLogLine(text, kErrorLogName);
}

int RunErrorCount() { return errorCount; }
