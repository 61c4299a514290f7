// The dump engine over a fake connection and an in-memory sink, in a scratch
// working directory that receives the log files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/column_listing.h"
#include "dump/dump_context.h"
#include "dump/run_facts.h"
#include "fake_connection.h"
#include "log/run_reporter.h"
#include "memory_sink.h"
#include "scratch_dir.h"

class DumpTest : public ScratchDirTest {
 protected:
  FakeConnection connection;
  MemorySink sink;
  RunReporter reporter{true};
  DumpContext context{connection, sink, reporter, {}};
  ScopeSnapshot snapshot;  // what a scope's traversal tells of its snapshot

  // Runs step with the console and the progress output captured.
  template <typename Step>
  void Captured(Step step) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    step();
    progress = testing::internal::GetCapturedStdout();
    console = ConsoleTexts(testing::internal::GetCapturedStderr());
  }

  // The log file's lines without their time stamps.
  static std::vector<std::string> LogTexts(const std::string& fileName) {
    std::vector<std::string> texts;
    const std::string content = ReadFileBytes(fileName);
    if (content == "<missing>") return texts;
    size_t start = 0;
    while (start < content.size()) {
      const size_t end = content.find('\n', start);
      texts.push_back(content.substr(start + 26, end - start - 26));  // "Thu Jun 02 09:05:01 2005: "
      start = end + 1;
    }
    return texts;
  }

  // What every query of the database's column listing starts with; the
  // fake answers them all with the rows under this prefix.
  static std::string ColumnsQueryPrefix(const std::string& database) {
    const std::string text = DatabaseColumnsQueries(database, {"x"})[0].text;
    return text.substr(0, text.size() - 4);  // without "'x')"
  }

  std::string progress;
  std::vector<std::string> console;  // messages without their stamps

 private:
  static std::vector<std::string> ConsoleTexts(const std::string& captured) {
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < captured.size()) {
      const size_t end = captured.find('\n', start);
      std::string line = captured.substr(start, end - start);
      // "HH:MM:SS: " starts a message; a line without it continues the one before.
      if (line.size() >= 10 && line[2] == ':' && line[5] == ':' && line[8] == ':') {
        texts.push_back(line.substr(10));
      } else if (!texts.empty()) {
        texts.back() += "\n" + line;
      } else {
        texts.push_back(line);
      }
      start = end + 1;
    }
    return texts;
  }
};
