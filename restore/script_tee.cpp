#include "restore/script_tee.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kLeft = std::numeric_limits<uint64_t>::max();

}  // namespace

ScriptTee::ScriptTee(ScriptSource& source, size_t consumers, size_t blocks, size_t blockBytes)
    : source_(source),
      blockBytes_(std::max<size_t>(1, blockBytes)),
      blocks_(std::max<size_t>(1, blocks)),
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
  space_.notify_all();
  reader_.join();
}

uint64_t ScriptTee::Oldest() const {
  uint64_t oldest = kLeft;
  for (uint64_t position : positions_) oldest = std::min(oldest, position);
  return oldest;
}

void ScriptTee::ReadAll() {
  const uint64_t count = blocks_.size();
  for (uint64_t number = 0;; ++number) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A block's place is free once every consumer has moved past the
      // block that had it before. Once none is, the reading waits for half
      // of them: it then runs in stretches, not woken for every block a
      // consumer lets go, and a busy machine's wake-ups are paid less often.
      const auto free = [&](uint64_t needed) {
        const uint64_t oldest = Oldest();
        return stopping_ || oldest == kLeft || number + needed <= oldest + count;
      };
      if (!free(1)) {
        resumeAt_ = number + std::max<uint64_t>(1, count / 2) - count;
        readerWaiting_ = true;
        space_.wait(lock, [&] { return free(std::max<uint64_t>(1, count / 2)); });
        readerWaiting_ = false;
      }
      if (stopping_ || Oldest() == kLeft) return;
    }
    const size_t slot = number % count;
    if (!blocks_[slot]) blocks_[slot].reset(new char[blockBytes_]);
    char* block = blocks_[slot].get();
    size_t filled = 0;
    bool end = false;
    std::string reason;
    bool failed = false;
    // Whole blocks: a consumer then pays for the lock once a block.
    while (filled < blockBytes_) {
      size_t got = 0;
      if (!source_.Read(block + filled, blockBytes_ - filled, &got, &reason)) {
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
    data_.notify_all();
    if (failed || end) return;
  }
}

void ScriptTee::WakeReader() {
  if (readerWaiting_ && Oldest() >= resumeAt_) space_.notify_one();
}

bool ScriptTee::Next(size_t consumer, const char** data, size_t* size, std::string* reason) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_[consumer]) {
    holding_[consumer] = false;
    ++positions_[consumer];
    WakeReader();
  }
  const uint64_t wanted = positions_[consumer];
  data_.wait(lock, [&] { return read_ > wanted || ended_; });
  if (read_ > wanted) {
    const size_t slot = wanted % blocks_.size();
    *data = blocks_[slot].get();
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
  std::lock_guard<std::mutex> lock(mutex_);
  positions_[consumer] = kLeft;
  holding_[consumer] = false;
  WakeReader();
}

bool TeeSource::Read(char* buffer, size_t size, size_t* got, std::string* reason) {
  *got = 0;
  // Filled whole, a read takes the same bytes whatever the blocks' edges:
  // a check that stops at a problem has read as far as from a file.
  while (*got < size) {
    if (left_ == 0) {
      if (ended_) return true;
      size_t length = 0;
      // What was copied before a failure is handed first; the failure comes
      // at the next call, whose Next fails again.
      if (!tee_.Next(consumer_, &data_, &length, reason)) return *got > 0;
      if (length == 0) ended_ = true;
      left_ = length;
      continue;
    }
    const size_t taken = std::min(size - *got, left_);
    std::memcpy(buffer + *got, data_, taken);
    data_ += taken;
    left_ -= taken;
    *got += taken;
  }
  return true;
}

namespace {

// The reading runs ahead of the slowest consumer by this much at most; small
// enough that a check per connection stays a small part of memory.
constexpr size_t kTeeBlocks = 16;
constexpr size_t kTeeBlockBytes = 256 * 1024;

// Adds every block consumer takes of tee to digest, to the script's end
// or the source's failure (which the judge reports).
void Digest(ScriptTee& tee, size_t consumer, ScriptDigest* digest) {
  const char* data = nullptr;
  size_t size = 0;
  std::string reason;
  while (tee.Next(consumer, &data, &size, &reason) && size > 0) digest->Add(data, size);
  tee.Leave(consumer);
}

}  // namespace

bool JudgeAndDigest(ScriptSource& source, ScriptDigest* digest, const std::function<bool(ScriptSource&)>& judge) {
  ScriptTee tee(source, digest ? 2 : 1, kTeeBlocks, kTeeBlockBytes);
  std::thread hasher;
  if (digest) hasher = std::thread(Digest, std::ref(tee), 1, digest);
  bool judged;
  {
    TeeSource judging(tee, 0);
    judged = judge(judging);
  }
  if (hasher.joinable()) hasher.join();
  return judged;
}
