// A seekable wx output stream over a file descriptor it borrows, keeping the
// system's reason for the first failed write.
#pragma once

#include <string>
#include <vector>

#include <wx/stream.h>

class FdOutputStream : public wxOutputStream {
 public:
  // With gather, writes of less than a few KiB (a zip stream's header
  // fields, one by one) are kept in memory and go out with the next larger
  // write, seek, Sync or Close: then only those report a failed write. Sync
  // before anything else uses the descriptor (fsync, close, another
  // reader) and before asking for an error.
  explicit FdOutputStream(int fd, bool gather = false) : fd_(fd), gather_(gather) {}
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
  const bool gather_;
  std::vector<char> gathered_;
  std::string reason_;
};
