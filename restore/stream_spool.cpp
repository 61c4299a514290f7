/*
 * Runs a reader thread that walks a zip stream, writes scripts to temporary files, keeps manifests
 * in memory and queues the finished entries for Take. One mutex and one condition variable serve
 * both directions: Hand wakes the taker, and Release wakes a reader waiting for a place. A place
 * is taken before a script's file is created and given back once, by the reader if no file is
 * handed over, otherwise by the taker.
 */
#include "restore/stream_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "archive/zip_stream_reader.h"
#include "manifest/manifest.h"
#include "manifest/script_digest.h"
#include "restore/script_catalog.h"
#include "restore/script_reader.h"
#include "restore/script_source.h"
#include "text/account_text.h"

namespace {

// Writes all of size bytes to fd; false with the system's reason.
bool WriteAll(int fd, const char* bytes, size_t size, std::string* reason) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes is reported as a full disk, since errno says nothing then; going
    // on could loop forever.
    if (n <= 0) {
      *reason = std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StreamSpool::StreamSpool(int fd, const std::string& dir, size_t maxInFlight, bool hashScripts)
    : fd_(fd),
      base_(dir + "/quorlin-stream-" + std::to_string(::getpid())),
      maxInFlight_(maxInFlight),
      hashScripts_(hashScripts) {}

StreamSpool::~StreamSpool() {
  {
    // The flag is set under the mutex so that a reader between its check and its wait cannot miss
    // the wake-up. stop_ is for the stream reader, and the join must come before the members go.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.store(true);
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void StreamSpool::Start() {
  reader_ = std::thread([this] { ReadStream(); });
}

std::vector<SpooledEntry> StreamSpool::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
  std::vector<SpooledEntry> taken;
  taken.swap(ready_);
  return taken;
}

void StreamSpool::Release(size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped, because an unsigned count below zero would wrap around and block the reader for
    // good.
    inFlight_ -= std::min(count, inFlight_);
  }
  changed_.notify_all();
}

bool StreamSpool::WaitForPlace() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || inFlight_ < maxInFlight_; });
  if (stopping_) return false;
  // Counted under the same lock as the check, so the place cannot be lost in between.
  ++inFlight_;
  return true;
}

void StreamSpool::Hand(SpooledEntry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

void StreamSpool::ReadStream() {
  ZipStreamReader stream(fd_, stop_);
  std::vector<char> buffer(1 << 20);
  std::string reason;
  for (;;) {
    ZipEntryInfo info;
    const ZipStreamReader::Next next = stream.NextEntry(&info, &reason);
    if (next != ZipStreamReader::Next::kEntry) {
      cut_ = next == ZipStreamReader::Next::kCut;
      cutReason_ = reason;
      break;
    }
    SpooledEntry entry;
    entry.name = info.name;
    entry.isScript = IsScriptName(info.name) || info.name == kAccountScriptName;
    if (entry.isScript) {
      if (!WaitForPlace()) break;
      entry.file = std::make_unique<StagedFile>();
      // A name of its own: creating a staged file removes others of its name.
      if (!entry.file->Create(base_ + "-" + std::to_string(++spooled_), &reason)) {
        // The entry is still read to its end, so the stream arrives at the next one; only the file
        // is given up.
        entry.problem = "cannot spool it: " + reason;
        entry.file.reset();
      } else {
        entry.path = entry.file->path();
      }
    }
    const bool isManifest = !entry.isScript && IsManifestName(info.name);
    std::unique_ptr<ScriptDigest> digest;
    if (!entry.isScript || hashScripts_) digest = std::make_unique<ScriptDigest>();
    // Every entry is read to its end, which checks its sums; a script is
    // handed over only then.
    size_t got = 0;
    bool resumable = true;
    bool whole = true;
    do {
      if (!stream.Read(buffer.data(), buffer.size(), &got, &reason, &resumable)) {
        whole = false;
        break;
      }
      if (entry.file && got > 0 && !WriteAll(entry.file->fd(), buffer.data(), got, &reason)) {
        entry.problem = "cannot spool it: " + reason;
        entry.file.reset();
      }
      if (digest) digest->Add(buffer.data(), got);
      // Once the limit is passed, problem is set and no later piece is appended to the cleared
      // text.
      if (isManifest && entry.problem.empty()) {
        if (entry.text.size() + got > kManifestLimit) {
          entry.problem = "larger than any manifest";
          entry.text.clear();
        } else {
          entry.text.append(buffer.data(), got);
        }
      }
      entry.size += got;
    } while (got > 0);
    if (whole && digest) entry.sha256 = digest->Sha256Hex();
    if (!whole) {
      entry.problem = reason;
      if (isManifest) DropEntryName(info.name, &entry.problem);
      entry.file.reset();
      entry.text.clear();
      // Such an entry is not handed over, and the break skips the Release below, so its place is
      // given back here.
      if (!resumable) {
        // The entry ends where the stream can no longer be followed: the cut.
        if (entry.isScript) Release(1);
        cut_ = true;
        cutReason_ = reason;
        break;
      }
    }
    // A script without a file holds no place once handed over, so the taker releases only those
    // that came with one.
    if (entry.isScript && !entry.file) Release(1);
    Hand(std::move(entry));
  }
  bytesRead_ = stream.offset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set last and under the mutex, so that a taker who sees it can read cut_, cutReason_ and
    // bytesRead_ without a lock.
    ended_ = true;
  }
  changed_.notify_all();
}
