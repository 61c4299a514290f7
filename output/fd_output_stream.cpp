#include "output/fd_output_stream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void FdOutputStream::Fail(int error) {
  if (reason_.empty()) reason_ = std::strerror(error);
  m_lasterror = wxSTREAM_WRITE_ERROR;
}

size_t FdOutputStream::OnSysWrite(const void* buffer, size_t size) {
  const char* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail(n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

wxFileOffset FdOutputStream::OnSysSeek(wxFileOffset position, wxSeekMode mode) {
  const int whence = mode == wxFromStart ? SEEK_SET : mode == wxFromCurrent ? SEEK_CUR : SEEK_END;
  const off_t result = ::lseek(fd_, static_cast<off_t>(position), whence);
  if (result < 0) {
    Fail(errno);
    return wxInvalidOffset;
  }
  return result;
}

wxFileOffset FdOutputStream::OnSysTell() const {
  const off_t result = ::lseek(fd_, 0, SEEK_CUR);
  return result < 0 ? wxInvalidOffset : result;
}
