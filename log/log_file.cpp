#include "log/log_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "log/console.h"
#include "text/control_bytes.h"

std::string LogTimeStamp(const std::tm& t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s %s %02d %02d:%02d:%02d %04d",
                kDays[((t.tm_wday % 7) + 7) % 7], kMonths[((t.tm_mon % 12) + 12) % 12],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return stamp;
}

namespace {

std::string CurrentStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LogTimeStamp(local);
}

// Writes all of line, retrying short writes; false on any failure.
bool WriteAll(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteLogLine(const std::string& text, const std::string& fileName) {
  const std::string line = CurrentStamp() + ": " + EscapeControlBytes(text) + "\n";

  // Never through a link: one named like the log would point the lines at
  // any file the account can write.
  int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A name taken by a directory counts as a log that cannot be created.
    const bool missing = errno == ENOENT || errno == EISDIR;
    if (errno == ENOENT) {
      fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    }
    if (fd < 0) {
      ConsoleMessage((missing ? "Not create file " : "Not open log file ") + fileName);
      return false;
    }
  }
  const bool written = WriteAll(fd, line);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ConsoleMessage("Not write line into log file " + fileName);
    return false;
  }
  return true;
}
