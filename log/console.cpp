#include "log/console.h"

#include <cstdio>

#include <wx/log.h>
#include <wx/msgout.h>

#include "text/wx_bytes.h"

namespace {

// True while ConsoleMessage hands the log a text built from bytes; any other
// message is the library's own text, made of real characters.
bool loggingBytes = false;

void WriteToStderr(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

// wxLogStderr re-encodes as UTF-8, which doubles every non-ASCII byte of a
// string built from bytes; this target writes those bytes back as they came.
// The library logs on the main thread only (other threads' messages wait for
// it), which is where ConsoleMessage runs too.
class ByteStderrLog : public wxLog {
 protected:
  void DoLogText(const wxString& message) override {
    WriteToStderr((loggingBytes ? WxToBytes(message) : WxToUtf8(message)) + "\n");
  }
};

// The command-line parser quotes the arguments, which are built from bytes,
// in its usage and error texts.
class ByteMessageOutput : public wxMessageOutput {
 public:
  void Output(const wxString& text) override {
    std::string bytes = WxToBytes(text);
    // Text the library composed itself may hold characters beyond Latin-1.
    if (bytes.empty() && !text.empty()) bytes = WxToUtf8(text);
    WriteToStderr(bytes);
  }
};

}  // namespace

void InstallConsoleLog() {
  delete wxLog::SetActiveTarget(new ByteStderrLog);
  delete wxMessageOutput::Set(new ByteMessageOutput);
  // The library's debug and trace lines (this build shows them) are not for
  // users; every failure that matters has a message of its own.
  wxLog::SetLogLevel(wxLOG_Info);
}

void FlushConsoleLog() { wxLog::FlushActive(); }

void ConsoleMessage(const std::string& text) {
  loggingBytes = true;
  wxLogMessage("%s", BytesToWx(text));
  loggingBytes = false;
}
