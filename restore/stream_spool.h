// An archive read from a stream for restore and verify: a thread reads it
// entry by entry and spools each script into a temporary file, so that a
// script is used only once its bytes are known whole (its CRC-32 and sizes
// checked), while the scripts before it are restored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/staged_file.h"

// One entry of the stream, read to its end.
struct SpooledEntry {
  std::string name;
  // Named as a table script (X/Y.sql) or the accounts script is; only
  // those are spooled.
  bool isScript = false;
  // The script's bytes, in a file of mode 0600 under the spool's folder,
  // removed with the entry; null when it is no script or was not whole.
  std::unique_ptr<StagedFile> file;
  std::string path;
  uint64_t size = 0;
  // The SHA-256 of the entry's bytes, when it was whole and hashed: every
  // entry that is no script, and the scripts when the spool hashes them.
  std::string sha256;
  // A manifest's bytes (named as one is), when it was whole.
  std::string text;
  // Why the entry was not whole; empty when it was. A manifest's leaves
  // out the entry's name, which the manifest check puts first.
  std::string problem;
};

// Start is called once; Take and Release from one other thread. At most
// maxInFlight scripts are spooled (or being spooled) and not released at
// any time: the reader waits for Release.
class StreamSpool {
 public:
  // Reads fd (borrowed); spools into dir + "/quorlin-stream-<pid>.tmpXXXXXX";
  // hashScripts: the scripts' bytes are hashed as they are spooled.
  StreamSpool(int fd, const std::string& dir, size_t maxInFlight, bool hashScripts);
  // Stops the reader (it may be waiting for the stream) and removes every
  // spooled file not taken.
  ~StreamSpool();
  StreamSpool(const StreamSpool&) = delete;
  StreamSpool& operator=(const StreamSpool&) = delete;

  void Start();

  // Waits until at least one entry is read or the stream has ended, and
  // hands over every entry read so far, in stream order. Empty once the
  // stream has ended and every entry was taken.
  std::vector<SpooledEntry> Take();

  // Frees the places of count spooled scripts taken before (their files
  // already removed, or about to be).
  void Release(size_t count);

  // Once Take returned empty: whether the stream ended before its central
  // directory was read whole, where and why; and its bytes read.
  bool cut() const { return cut_; }
  const std::string& cutReason() const { return cutReason_; }
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  void ReadStream();
  // Waits for a free place; false once stopping.
  bool WaitForPlace();
  void Hand(SpooledEntry entry);

  const int fd_;
  const std::string base_;
  const size_t maxInFlight_;
  const bool hashScripts_;
  std::atomic<bool> stop_{false};
  size_t spooled_ = 0;  // the reader's count, for the files' names
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SpooledEntry> ready_;  // guarded by mutex_
  size_t inFlight_ = 0;              // guarded by mutex_
  bool ended_ = false;               // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  // Written by the reader before it sets ended_, read after.
  bool cut_ = false;
  std::string cutReason_;
  uint64_t bytesRead_ = 0;
};
