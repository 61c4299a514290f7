/*
 * Reads a local file by position: Open sets the descriptor and size once, and ReadAt moves no
 * shared file offset, so reads on several threads do not disturb each other.
 */
#include "archive/archive_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileArchiveSource::~FileArchiveSource() {
  // Also closes a descriptor that Open obtained but then refused, such as a directory's.
  if (fd_ >= 0) ::close(fd_);
}

bool FileArchiveSource::Open(const std::string& path, std::string* reason) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = path + ": not a regular file";
    return false;
  }
  size_ = static_cast<uint64_t>(info.st_size);
  return true;
}

bool FileArchiveSource::ReadAt(uint64_t offset, void* buffer, size_t size, std::string* reason) const {
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // A read may come back short: with 100 bytes wanted and 60 got, the next asks for 40 at offset
    // + 60.
    const ssize_t n = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      *reason = "the file ends at byte " + std::to_string(offset + done);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
