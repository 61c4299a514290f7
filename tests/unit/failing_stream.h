// An output stream that accepts a fixed number of bytes and then fails, like
// a disk that fills up.
#pragma once

#include <string>

#include <wx/stream.h>

class FailingOutputStream : public wxOutputStream {
 public:
  explicit FailingOutputStream(size_t capacity) : capacity_(capacity) {}
  const std::string& bytes() const { return bytes_; }
  size_t writes() const { return writes_; }
  // Writes tried after the first one that did not fit.
  size_t writesAfterFailure() const { return writesAfterFailure_; }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    ++writes_;
    if (failed_) ++writesAfterFailure_;
    const size_t room = capacity_ - bytes_.size();
    const size_t taken = size < room ? size : room;
    bytes_.append(static_cast<const char*>(buffer), taken);
    if (taken < size) {
      m_lasterror = wxSTREAM_WRITE_ERROR;
      failed_ = true;
    }
    return taken;
  }

 private:
  size_t capacity_;
  std::string bytes_;
  size_t writes_ = 0;
  size_t writesAfterFailure_ = 0;
  bool failed_ = false;
};
