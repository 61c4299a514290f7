// Staged files flushed to disk on threads of their own, several at once: the
// file system then commits them together, and whoever wrote them goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "output/staged_file.h"

// Any thread may hand files over and wait for them.
class FileSyncer {
 public:
  FileSyncer() = default;
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;
  // Finishes what is still handed over, then stops its threads.
  ~FileSyncer();

  // Runs file.Finish on one of the syncer's threads (on the caller's, when
  // none can be started). Nobody else may use file until Wait(file) returns.
  void Finish(StagedFile& file);

  // Returns once file, if it was handed over, is finished; then file.Finish
  // gives that answer again. What Finish threw on a syncer thread (running
  // out of memory) is thrown here.
  void Wait(const StagedFile& file);

 private:
  void Work();

  std::mutex mutex_;  // guards all that follows
  std::condition_variable changed_;
  struct Handed {
    bool done = false;
    std::exception_ptr thrown;  // what its Finish threw
  };
  std::deque<StagedFile*> queued_;  // handed over, not yet taken by a thread
  std::unordered_map<const StagedFile*, Handed> handed_;  // until waited for
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stopping_ = false;
};
