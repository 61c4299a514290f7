#include "output/archive_sink.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool FdArchiveSink::Write(const char* data, size_t size) {
  if (!reason_.empty()) return false;
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason_ = std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FdArchiveSink::Finish(Ending ending) {
  if (!reason_.empty()) return false;
  struct stat info;
  // A stream redirected into a file is a backup on disk: it is whole only
  // once the disk has it. A pipe's reader decides that for itself.
  if (ending != Ending::kAbandoned && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::fsync(fd_) != 0) {
    reason_ = std::strerror(errno);
    return false;
  }
  return true;
}
