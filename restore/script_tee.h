// One reading of a script shared by several consumers at once: a thread of
// its own reads (inflates) the bytes into a few blocks, and each consumer
// takes every block in turn at its own pace, so a slow stage waits only for
// the slowest and the memory held stays the same whatever the script's
// size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manifest/script_digest.h"
#include "restore/script_source.h"

// Made and destroyed on one thread; each consumer calls Next and Leave
// from one thread of its own.
class ScriptTee {
 public:
  // Starts reading source (borrowed; it must outlive the tee) for consumers
  // consumers, numbered from 0, holding at most blocks blocks of blockBytes.
  ScriptTee(ScriptSource& source, size_t consumers, size_t blocks, size_t blockBytes);
  ScriptTee(const ScriptTee&) = delete;
  ScriptTee& operator=(const ScriptTee&) = delete;
  // Stops the reading, wherever it is, and waits for its thread.
  ~ScriptTee();

  // Hands consumer its next block in *data and *size, valid until its next
  // call; *size 0 at the end of the script. False, with the source's
  // reason, once every block read before the source failed was handed.
  bool Next(size_t consumer, const char** data, size_t* size, std::string* reason);
  // The consumer reads no more; its blocks are no longer kept for it.
  void Leave(size_t consumer);

 private:
  // The oldest block any consumer still holds or has yet to take.
  uint64_t Oldest() const;
  // Under the lock, once a consumer moved on: wakes the reader when that
  // let it go on.
  void WakeReader();
  void ReadAll();

  ScriptSource& source_;
  const size_t blockBytes_;
  // Each made when first filled, and left uninitialised: a small script
  // takes no more memory than its bytes.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> sizes_;  // of each block, as read
  std::mutex mutex_;           // guards what follows
  std::condition_variable space_;  // for the reader: blocks are free
  std::condition_variable data_;   // for the consumers: a block is read
  // While the reader waits: the oldest block to be held that lets it on.
  uint64_t resumeAt_ = 0;
  bool readerWaiting_ = false;
  // Per consumer: the number of the block it holds, or takes next when it
  // holds none; kLeft once it left.
  std::vector<uint64_t> positions_;
  std::vector<bool> holding_;
  uint64_t read_ = 0;  // blocks read so far
  bool ended_ = false;
  bool failed_ = false;
  std::string failure_;  // why the source failed
  bool stopping_ = false;
  std::thread reader_;
};

// One consumer of a tee as a source, copying out of the tee's blocks; each
// read is filled whole but at the end, as a plain file's is.
class TeeSource : public ScriptSource {
 public:
  TeeSource(ScriptTee& tee, size_t consumer) : tee_(tee), consumer_(consumer) {}
  ~TeeSource() override { tee_.Leave(consumer_); }
  TeeSource(const TeeSource&) = delete;
  TeeSource& operator=(const TeeSource&) = delete;

  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override;

 private:
  ScriptTee& tee_;
  const size_t consumer_;
  const char* data_ = nullptr;
  size_t left_ = 0;  // bytes of the block held not yet copied
  bool ended_ = false;
};

// Reads source once for judge, on the calling thread, and into digest
// (none: not hashed) on a thread of its own, while a third reads (inflates)
// it: the check ends after the slowest of the three rather than after
// their sum. Returns what judge returns. The digest reads on to the end
// when judge stops early, so it holds every byte of a source read whole.
bool JudgeAndDigest(ScriptSource& source, ScriptDigest* digest, const std::function<bool(ScriptSource&)>& judge);
