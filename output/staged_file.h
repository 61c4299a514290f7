// An output written beside its final path and moved into place only when it
// is complete, so a failed run never destroys the last good file.
#pragma once

#include <map>
#include <mutex>
#include <string>

// Makes SIGINT, SIGTERM and SIGHUP remove every temporary file not yet
// placed before the process ends as the signal says; call once at start-up.
void RemoveStagedFilesOnSignal();

// Removes every temporary file not yet placed, for a process that must end
// at once; any thread may call it.
void RemoveStagedFilesNow();

// The temporary files a killed run left for a final path (its name + ".tmp"
// + six letters or digits, plain files of this user, in its folder), each
// folder read once: while the single-instance guard is held no other run
// makes any, so what a folder held when first read is all there is to
// clear. Only safe while the guard is held. Any thread.
class StaleStagedFiles {
 public:
  // Removes those of finalPath, reading its folder on the first call for it.
  void RemoveFor(const std::string& finalPath);

 private:
  std::mutex mutex_;
  // By folder: the names that look like temporaries, by the final name each
  // would have been made for.
  std::map<std::string, std::multimap<std::string, std::string>> folders_;
};

// One thread at a time uses a staged file; any number may live on different
// threads at once.
class StagedFile {
 public:
  enum class Placement { kFinal, kPartial };
  // Where a finished file may go.
  enum class Rule {
    kReplace,       // onto the final path, replacing what is there
    kFreePathOnly,  // onto the final path only when nothing is there, else aside
    kAside,         // always aside, at the final path + ".partial"
  };

  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was placed.
  ~StagedFile();

  // Removes stale temporary files of finalPath (through stale, which a run's
  // many files share; without it, by reading the folder now), then creates
  // "<finalPath>.tmp" + a random suffix with mode 0600. False, with the
  // system's reason, when it cannot be created.
  bool Create(const std::string& finalPath, std::string* reason, StaleStagedFiles* stale = nullptr);

  // The temporary file's path, until it is placed or discarded.
  const std::string& path() const { return tempPath_; }

  // The descriptor of the temporary file, open for writing until Finish.
  int fd() const { return fd_; }

  // Flushes the file to disk and closes it; false, with the reason, on failure.
  // Called again, it gives the first call's answer and does nothing more, so
  // a file may be finished on its writing thread before another places it.
  bool Finish(std::string* reason);

  // Moves the finished file as rule says; "aside" replaces an older
  // ".partial" and leaves the file at the final path untouched. False, with
  // the reason, when the move fails.
  bool Place(Rule rule, Placement* placement, std::string* reason);

  // Where a kPartial placement puts the file.
  std::string PartialPath() const { return finalPath_ + ".partial"; }

  // Closes and removes the temporary file.
  void Discard();

 private:
  void Forget();

  int slot_ = -1;  // where the temporary path is known to the signal handler
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool finished_ = false;
  std::string finishFailure_;  // the first Finish's reason; empty: it succeeded
};
