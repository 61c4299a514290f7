#include "output/spool_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int CreateSpoolFile(const std::string& directory, std::string* reason) {
  const std::string folder = directory.empty() ? "." : directory;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = folder + "/.quorlin-spool-XXXXXX";
  fd = ::mkostemp(&path[0], O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  return fd;
}
