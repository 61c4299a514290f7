#include "log/console.h"

#include <cstdio>

#include <wx/log.h>

#include "text/wx_bytes.h"

namespace {

// wxLogStderr re-encodes as UTF-8, which doubles every non-ASCII byte of a
// string built from bytes; this target writes the bytes back as they came.
class ByteStderrLog : public wxLog {
 protected:
  void DoLogText(const wxString& message) override {
    std::string bytes = WxToBytes(message);
    // Text the library composed itself may hold characters beyond Latin-1.
    if (bytes.empty() && !message.empty()) bytes = WxToUtf8(message);
    bytes += '\n';
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

void InstallConsoleLog() {
  delete wxLog::SetActiveTarget(new ByteStderrLog);
  // The library's debug and trace lines (this build shows them) are not for
  // users; every failure that matters has a message of its own.
  wxLog::SetLogLevel(wxLOG_Info);
}

void FlushConsoleLog() { wxLog::FlushActive(); }

void ConsoleMessage(const std::string& text) {
  wxLogMessage("%s", BytesToWx(text));
}
