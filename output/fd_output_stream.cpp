#include "output/fd_output_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Smaller writes are gathered; the zip stream's data blocks are far larger.
constexpr size_t kGatherBelow = 4096;
constexpr size_t kGatherAtMost = 16384;
// How much is written before the system is asked to start writing it out.
constexpr off_t kWriteBackEvery = 8 << 20;

}  // namespace

FdOutputStream::~FdOutputStream() { Sync(); }

void FdOutputStream::Fail(int error) {
  if (reason_.empty()) reason_ = std::strerror(error);
  m_lasterror = wxSTREAM_WRITE_ERROR;
}

bool FdOutputStream::WriteAll(const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  written_ += static_cast<off_t>(size);
  // A header patched in place (after a seek back) asks for nothing: its
  // place is before what was asked for already.
  if (options_.writeBack && written_ - writtenBackTo_ >= kWriteBackEvery) {
    ::sync_file_range(fd_, writtenBackTo_, written_ - writtenBackTo_, SYNC_FILE_RANGE_WRITE);
    writtenBackTo_ = written_;
  }
  return true;
}

void FdOutputStream::Sync() {
  if (gathered_.empty()) return;
  WriteAll(gathered_.data(), gathered_.size());
  gathered_.clear();
}

bool FdOutputStream::Close() {
  Sync();
  return m_lasterror == wxSTREAM_NO_ERROR;
}

size_t FdOutputStream::OnSysWrite(const void* buffer, size_t size) {
  const char* bytes = static_cast<const char*>(buffer);
  if (options_.gather && size < kGatherBelow && gathered_.size() + size <= kGatherAtMost) {
    gathered_.insert(gathered_.end(), bytes, bytes + size);
    return size;
  }
  Sync();
  if (m_lasterror != wxSTREAM_NO_ERROR) return 0;
  if (options_.gather && size < kGatherBelow) {
    gathered_.assign(bytes, bytes + size);
    return size;
  }
  return WriteAll(bytes, size) ? size : 0;
}

wxFileOffset FdOutputStream::OnSysSeek(wxFileOffset position, wxSeekMode mode) {
  Sync();
  const int whence = mode == wxFromStart ? SEEK_SET : mode == wxFromCurrent ? SEEK_CUR : SEEK_END;
  const off_t result = ::lseek(fd_, static_cast<off_t>(position), whence);
  if (result < 0) {
    Fail(errno);
    return wxInvalidOffset;
  }
  written_ = result;
  return result;
}

wxFileOffset FdOutputStream::OnSysTell() const {
  const off_t result = ::lseek(fd_, 0, SEEK_CUR);
  return result < 0 ? wxInvalidOffset : result + static_cast<wxFileOffset>(gathered_.size());
}
