#include "output/staged_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Temporary paths a signal must not leave behind. Written by the thread that
// creates and places files, read by the handler, which only calls unlink.
constexpr int kSlots = 4;
char stagedPaths[kSlots][4096];
volatile sig_atomic_t slotUsed[kSlots];

void RemoveStagedFiles(int signalNumber) {
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i]) ::unlink(stagedPaths[i]);
  }
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

int Remember(const std::string& path) {
  if (path.size() >= sizeof stagedPaths[0]) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i]) continue;
    std::memcpy(stagedPaths[i], path.c_str(), path.size() + 1);
    slotUsed[i] = 1;
    return i;
  }
  return -1;
}

}  // namespace

void RemoveStagedFilesOnSignal() {
  struct sigaction action {};
  action.sa_handler = RemoveStagedFiles;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signalNumber, &action, nullptr);
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Forget() {
  if (slot_ >= 0) slotUsed[slot_] = 0;
  slot_ = -1;
}

bool StagedFile::Create(const std::string& finalPath, std::string* reason) {
  finalPath_ = finalPath;
  std::vector<char> name(finalPath.begin(), finalPath.end());
  static const char kSuffix[] = ".tmpXXXXXX";
  name.insert(name.end(), kSuffix, kSuffix + sizeof kSuffix);
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  tempPath_.assign(name.data());
  slot_ = Remember(tempPath_);
  // mkstemp makes the file private; give it what a newly created file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_, 0666 & ~mask) != 0) {
    *reason = std::strerror(errno);
    Discard();
    return false;
  }
  return true;
}

bool StagedFile::Finish(std::string* reason) {
  bool ok = true;
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    *reason = std::strerror(errno);
    ok = false;
  }
  if (::close(fd_) != 0 && ok) {
    *reason = std::strerror(errno);
    ok = false;
  }
  fd_ = -1;
  return ok;
}

namespace {

// Renames from onto to only when nothing is at to; false with EEXIST otherwise.
bool RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Filesystems without the flag: a hard link fails just the same on EEXIST.
  if (::link(from, to) != 0) return false;
  ::unlink(from);
  return true;
}

}  // namespace

bool StagedFile::Place(Rule rule, Placement* placement, std::string* reason) {
  *placement = Placement::kFinal;
  // Once renamed, the temporary name is gone; a signal in between finds
  // nothing to remove under it.
  const auto placed = [this] {
    Forget();
    tempPath_.clear();
    return true;
  };
  if (rule == Rule::kReplace) {
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) == 0) return placed();
  } else if (rule == Rule::kFreePathOnly && RenameNoReplace(tempPath_.c_str(), finalPath_.c_str())) {
    return placed();
  } else if (rule == Rule::kAside || errno == EEXIST) {
    *placement = Placement::kPartial;
    if (::rename(tempPath_.c_str(), PartialPath().c_str()) == 0) return placed();
  }
  *reason = std::strerror(errno);
  return false;
}

void StagedFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  Forget();
}
