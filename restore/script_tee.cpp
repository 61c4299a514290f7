#include "restore/script_tee.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kLeft = std::numeric_limits<uint64_t>::max();

}  // namespace

ScriptTee::ScriptTee(ScriptSource& source, size_t consumers, size_t blocks, size_t blockBytes)
    : source_(source),
      blocks_(std::max<size_t>(1, blocks), std::vector<char>(std::max<size_t>(1, blockBytes))),
      sizes_(blocks_.size()),
      positions_(consumers, 0),
      holding_(consumers, false) {
  reader_ = std::thread([this] { ReadAll(); });
}

ScriptTee::~ScriptTee() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

uint64_t ScriptTee::Oldest() const {
  uint64_t oldest = kLeft;
  for (uint64_t position : positions_) oldest = std::min(oldest, position);
  return oldest;
}

void ScriptTee::ReadAll() {
  for (uint64_t number = 0;; ++number) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A block's place is free once every consumer has moved past the
      // block that had it before.
      // Once every consumer has left there is no one to read for.
      changed_.wait(lock, [&] {
        const uint64_t oldest = Oldest();
        return stopping_ || oldest == kLeft || number < oldest + blocks_.size();
      });
      if (stopping_ || Oldest() == kLeft) return;
    }
    const size_t slot = number % blocks_.size();
    std::vector<char>& block = blocks_[slot];
    size_t filled = 0;
    bool end = false;
    std::string reason;
    bool failed = false;
    // Whole blocks: a consumer then pays for the lock once a block.
    while (filled < block.size()) {
      size_t got = 0;
      if (!source_.Read(block.data() + filled, block.size() - filled, &got, &reason)) {
        failed = true;
        break;
      }
      if (got == 0) {
        end = true;
        break;
      }
      filled += got;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_[slot] = filled;
      if (filled > 0) read_ = number + 1;
      failed_ = failed;
      failure_ = reason;
      ended_ = failed || end;
    }
    changed_.notify_all();
    if (failed || end) return;
  }
}

bool ScriptTee::Next(size_t consumer, const char** data, size_t* size, std::string* reason) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_[consumer]) {
    holding_[consumer] = false;
    ++positions_[consumer];
    changed_.notify_all();
  }
  const uint64_t wanted = positions_[consumer];
  changed_.wait(lock, [&] { return read_ > wanted || ended_; });
  if (read_ > wanted) {
    const size_t slot = wanted % blocks_.size();
    *data = blocks_[slot].data();
    *size = sizes_[slot];
    holding_[consumer] = true;
    return true;
  }
  *data = nullptr;
  *size = 0;
  if (!failed_) return true;
  *reason = failure_;
  return false;
}

void ScriptTee::Leave(size_t consumer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    positions_[consumer] = kLeft;
    holding_[consumer] = false;
  }
  changed_.notify_all();
}

bool TeeSource::Read(char* buffer, size_t size, size_t* got, std::string* reason) {
  *got = 0;
  while (left_ == 0) {
    if (ended_) return true;
    size_t length = 0;
    if (!tee_.Next(consumer_, &data_, &length, reason)) return false;
    if (length == 0) ended_ = true;
    left_ = length;
  }
  const size_t taken = std::min(size, left_);
  std::memcpy(buffer, data_, taken);
  data_ += taken;
  left_ -= taken;
  *got = taken;
  return true;
}
