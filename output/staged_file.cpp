#include "output/staged_file.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <random>

namespace {

// Temporary paths a signal must not leave behind: the archive and, with
// tables read ahead on 64 connections, one staged file or spool for each.
// Written by the threads that create and place files, under slotMutex; read
// by the handler, which only calls unlink. A slot's path is complete before
// its flag is raised.
constexpr int kSlots = 72;
char stagedPaths[kSlots][4096];
std::atomic<int> slotUsed[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the flags");
std::mutex slotMutex;

void UnlinkStagedFiles() {
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i].load(std::memory_order_acquire)) ::unlink(stagedPaths[i]);
  }
}

void RemoveStagedFiles(int signalNumber) {
  UnlinkStagedFiles();
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

int Remember(const std::string& path) {
  if (path.size() >= sizeof stagedPaths[0]) return -1;
  std::lock_guard<std::mutex> lock(slotMutex);
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i].load(std::memory_order_relaxed)) continue;
    std::memcpy(stagedPaths[i], path.c_str(), path.size() + 1);
    slotUsed[i].store(1, std::memory_order_release);
    return i;
  }
  return -1;
}

void ForgetSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(slotMutex);
  slotUsed[slot].store(0, std::memory_order_release);
}

// Six letters or digits, as mkstemp would choose them.
std::string RandomSuffix() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kAlphabet[pick(random)];
  return suffix;
}

}  // namespace

void RemoveStagedFilesOnSignal() {
  struct sigaction action {};
  action.sa_handler = RemoveStagedFiles;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signalNumber, &action, nullptr);
}

void RemoveStagedFilesNow() { UnlinkStagedFiles(); }

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Forget() {
  ForgetSlot(slot_);
  slot_ = -1;
}

namespace {

constexpr char kInfix[] = ".tmp";
constexpr size_t kSuffixLength = 6;

// The final name a temporary file that Create made would have been made
// for (name without ".tmp" and six letters or digits); false for any other
// name.
bool StagedBase(const std::string& name, std::string* base) {
  const size_t tail = sizeof kInfix - 1 + kSuffixLength;
  if (name.size() <= tail || name.compare(name.size() - tail, sizeof kInfix - 1, kInfix) != 0) return false;
  for (size_t i = name.size() - kSuffixLength; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  *base = name.substr(0, name.size() - tail);
  return true;
}

}  // namespace

void StaleStagedFiles::RemoveFor(const std::string& finalPath) {
  const size_t slash = finalPath.rfind('/');
  const std::string directory = slash == std::string::npos ? "./" : finalPath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  std::lock_guard<std::mutex> lock(mutex_);
  auto folder = folders_.find(directory);
  if (folder == folders_.end()) {
    folder = folders_.emplace(directory, std::multimap<std::string, std::string>()).first;
    if (DIR* dir = ::opendir(directory.c_str())) {
      std::string staged;
      while (const dirent* entry = ::readdir(dir)) {
        if (StagedBase(entry->d_name, &staged)) folder->second.emplace(staged, entry->d_name);
      }
      ::closedir(dir);
    }
  }
  const auto found = folder->second.equal_range(base);
  for (auto name = found.first; name != found.second; ++name) {
    const std::string path = directory + name->second;
    struct stat info;
    // Only plain files of our own; a link of that name is not ours to follow.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      ::unlink(path.c_str());
    }
  }
  folder->second.erase(found.first, found.second);
}

bool StagedFile::Create(const std::string& finalPath, std::string* reason, StaleStagedFiles* stale) {
  finalPath_ = finalPath;
  finished_ = false;
  finishFailure_.clear();
  if (stale) {
    stale->RemoveFor(finalPath);
  } else {
    StaleStagedFiles().RemoveFor(finalPath);
  }
  // The handler learns the name before the file exists: a signal between
  // creating the file and telling the handler would leave it behind.
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = finalPath + ".tmp" + RandomSuffix();
    const int slot = Remember(candidate);
    fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      tempPath_ = candidate;
      slot_ = slot;
      break;
    }
    const int error = errno;
    ForgetSlot(slot);
    if (error != EEXIST || attempt == 99) {
      *reason = std::strerror(error);
      return false;
    }
  }
  // A backup may hold password hashes: readable by its owner only, whatever
  // the umask.
  if (::fchmod(fd_, 0600) != 0) {
    *reason = std::strerror(errno);
    Discard();
    return false;
  }
  return true;
}

bool StagedFile::Finish(std::string* reason) {
  if (!finished_) {
    finished_ = true;
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) finishFailure_ = std::strerror(errno);
    if (::close(fd_) != 0 && finishFailure_.empty()) finishFailure_ = std::strerror(errno);
    fd_ = -1;
  }
  if (!finishFailure_.empty()) *reason = finishFailure_;
  return finishFailure_.empty();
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
