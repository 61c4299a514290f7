// A seekable wx output stream over a file descriptor it borrows, keeping the
// system's reason for the first failed write.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <wx/stream.h>

// How the stream writes; both off: each write goes to the file as it comes.
struct FdOutputOptions {
  // Writes of less than a few KiB (a zip stream's header fields, one by
  // one) are kept in memory and go out with the next larger write, seek,
  // Sync or Close: then only those report a failed write. Sync before
  // anything else uses the descriptor (fsync, close, another reader) and
  // before asking for an error.
  bool gather = false;
  // The system is asked to start writing every few MiB out to disk as they
  // are written (without waiting for it), so that a later fsync of a large
  // file has little left to wait for. It changes nothing of what fsync
  // promises.
  bool writeBack = false;
};

class FdOutputStream : public wxOutputStream {
 public:
  explicit FdOutputStream(int fd, FdOutputOptions options = {}) : fd_(fd), options_(options) {}
  // Writes what is gathered; a failure then is only kept.
  ~FdOutputStream() override;

  // strerror text of the first failed write or seek; empty when none failed.
  const std::string& FailureReason() const { return reason_; }

  bool IsSeekable() const override { return true; }
  // Writes what is gathered.
  void Sync() override;
  bool Close() override;

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset position, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  void Fail(int error);
  // Writes size bytes at once; false once a write failed.
  bool WriteAll(const char* bytes, size_t size);

  int fd_;
  const FdOutputOptions options_;
  off_t writtenBackTo_ = 0;  // where the last write-back request began
  off_t written_ = 0;        // where the next write goes in the file
  std::vector<char> gathered_;
  std::string reason_;
};
