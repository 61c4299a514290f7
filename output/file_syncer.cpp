#include "output/file_syncer.h"

#include <string>
#include <system_error>

namespace {

// A few at once are enough for the file system to commit them together; the
// tables read ahead bound how many are ever waiting.
constexpr int kThreads = 8;

}  // namespace

FileSyncer::~FileSyncer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void FileSyncer::Finish(StagedFile& file) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      for (int i = 0; i < kThreads; ++i) {
        try {
          threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
          break;
        }
      }
    }
    if (!threads_.empty()) {
      handed_[&file] = Handed();
      queued_.push_back(&file);
      changed_.notify_all();
      return;
    }
  }
  std::string reason;
  file.Finish(&reason);
}

void FileSyncer::Wait(const StagedFile& file) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = handed_.find(&file);
  if (found == handed_.end()) return;
  changed_.wait(lock, [&found] { return found->second.done; });
  const std::exception_ptr thrown = found->second.thrown;
  handed_.erase(found);
  if (thrown) std::rethrow_exception(thrown);
}

void FileSyncer::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    // Stopping still finishes what was handed over: its writer may be
    // waiting for it.
    if (queued_.empty()) return;
    StagedFile* file = queued_.front();
    queued_.pop_front();
    lock.unlock();
    std::exception_ptr thrown;
    try {
      std::string reason;
      file->Finish(&reason);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    Handed& handed = handed_[file];
    handed.done = true;
    handed.thrown = thrown;
    changed_.notify_all();
  }
}
