#include "log/console.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <wx/log.h>
#include <wx/msgout.h>

#include "text/control_bytes.h"
#include "text/wx_bytes.h"

namespace {

std::mutex stderrMutex;

void WriteToStderr(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(stderrMutex);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

// The stamp wx puts before a message ("%X" in the C locale, which wx leaves
// in place), so the tool's messages and the library's look alike.
std::string ConsoleStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d: ", local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

// wxLogStderr would re-encode; the library's messages are real characters,
// written here as UTF-8.
class Utf8StderrLog : public wxLog {
 protected:
  void DoLogText(const wxString& message) override { WriteToStderr(WxToUtf8(message) + "\n"); }
};

// The command-line parser quotes the arguments, which are built from bytes,
// in its usage and error texts.
class ByteMessageOutput : public wxMessageOutput {
 public:
  void Output(const wxString& text) override {
    std::string bytes = WxToBytes(text);
    // Text the library composed itself may hold characters beyond Latin-1.
    if (bytes.empty() && !text.empty()) bytes = WxToUtf8(text);
    // The usage text has its own lines; an argument it quotes may not.
    std::string shown;
    for (char c : bytes) shown += c == '\n' ? std::string(1, c) : EscapeControlBytes(std::string(1, c));
    WriteToStderr(shown);
  }
};

}  // namespace

void InstallConsoleLog() {
  delete wxLog::SetActiveTarget(new Utf8StderrLog);
  delete wxMessageOutput::Set(new ByteMessageOutput);
  // The library's debug and trace lines (this build shows them) are not for
  // users; every failure that matters has a message of its own.
  wxLog::SetLogLevel(wxLOG_Info);
}

void FlushConsoleLog() { wxLog::FlushActive(); }

void ConsoleMessage(const std::string& text) {
  // The tool's own line feeds lead a message ("\nBackup database: "); any
  // other control byte came from outside and must not start a line.
  const size_t lead = text.find_first_not_of('\n');
  const size_t own = lead == std::string::npos ? text.size() : lead;
  WriteToStderr(ConsoleStamp() + text.substr(0, own) + EscapeControlBytes(text.substr(own)) + "\n");
}
