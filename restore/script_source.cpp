/*
 * Reads script bytes from a plain file or from a zip entry, putting the path before a file's
 * system error and taking the entry's name off an archive's reason.
 */
#include "restore/script_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

FileScriptSource::~FileScriptSource() {
  // fd_ is still negative when Open was not called or failed.
  if (fd_ >= 0) ::close(fd_);
}

bool FileScriptSource::Open(const std::string& path, std::string* reason) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool FileScriptSource::Read(char* buffer, size_t size, size_t* got, std::string* reason) {
  ssize_t n;
  // A signal can interrupt read before any byte arrives; that is no failure, so it is tried again.
  do {
    n = ::read(fd_, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *reason = path_ + ": " + std::strerror(errno);
    *got = 0;
    return false;
  }
  *got = static_cast<size_t>(n);
  return true;
}

void DropEntryName(const std::string& name, std::string* reason) {
  const std::string prefix = "entry '" + name + "': ";
  // Only a prefix at the very start is removed; other reasons stay as they are.
  if (reason->compare(0, prefix.size(), prefix) == 0) reason->erase(0, prefix.size());
}

bool ZipEntryScriptSource::Open(const ZipReader& zip, const ZipEntryInfo& entry, std::string* reason) {
  name_ = entry.name;
  if (reader_.Open(zip, entry, reason)) return true;
  DropEntryName(name_, reason);
  return false;
}

bool ZipEntryScriptSource::Read(char* buffer, size_t size, size_t* got, std::string* reason) {
  if (reader_.Read(buffer, size, got, reason)) return true;
  DropEntryName(name_, reason);
  return false;
}
