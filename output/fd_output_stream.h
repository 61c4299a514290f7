// A seekable wx output stream over a file descriptor it borrows, keeping the
// system's reason for the first failed write.
#pragma once

#include <string>

#include <wx/stream.h>

class FdOutputStream : public wxOutputStream {
 public:
  explicit FdOutputStream(int fd) : fd_(fd) {}

  // strerror text of the first failed write or seek; empty when none failed.
  const std::string& FailureReason() const { return reason_; }

  bool IsSeekable() const override { return true; }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset position, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  void Fail(int error);

  int fd_;
  std::string reason_;
};
