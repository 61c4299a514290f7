/*
 * Cuts a stream of bytes into numbered parts and sends them to an object store from several worker
 * threads. Start must succeed before anything is written: it clears old uploads, opens a new one
 * and starts the workers. Write fills a buffer and Queue hands it over under the mutex; Finish
 * queues the rest, waits, joins the workers, then completes or aborts. A worker's failure goes
 * into failure_ under the lock, and the writer's thread copies it into reason_, which it reads
 * without locking.
 */
#include "output/s3_upload.h"

#include <algorithm>

namespace {

// Parts in flight at once; with the one being filled, the bytes held are
// at most (kInFlight + 1) parts.
constexpr int kInFlight = 4;
// The store takes at most 10 000 parts of at least 5 MiB (the last one
// excepted): 8 MiB parts, doubled every 2 000 parts, reach 500 GiB while a
// backup of up to 16 GiB holds no more than 40 MiB.
constexpr size_t kFirstPartSize = 8 * 1024 * 1024;
constexpr int kPartsPerSize = 2000;
constexpr int kMaxParts = 10000;

// Parts 1 to 2000 are 8 MiB, part 2001 is 16 MiB, and parts 8001 to 10000 are 128 MiB. The cap of
// 4 matters for number 10001, which Write asks about once the last allowed part is queued: 10000 /
// 2000 would give a shift of 5.
size_t PartSize(int number) { return kFirstPartSize << std::min(4, (number - 1) / kPartsPerSize); }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

S3UploadSink::S3UploadSink(S3Client& client, const S3Location& object, RunReporter& reporter)
    : client_(client), object_(object), partial_{object.bucket, object.key + ".partial"}, reporter_(reporter) {}

S3UploadSink::~S3UploadSink() {
  // An upload left open is aborted here, and the threads must be joined before the members they
  // use are destroyed.
  if (!finished_) Finish(Ending::kAbandoned);
  StopWorkers();
}

bool S3UploadSink::Start(std::string* reason) {
  const size_t slash = object_.key.rfind('/');
  // For key "a/b/x.zip" this is "a/b/"; a key without a slash gives an empty prefix. The listing
  // also returns deeper keys, so the loop skips those with another slash after the prefix.
  const std::string prefix = slash == std::string::npos ? "" : object_.key.substr(0, slash + 1);
  std::vector<S3PendingUpload> pending;
  if (!client_.ListMultipartUploads(object_.bucket, prefix, &pending, reason)) return false;
  for (const S3PendingUpload& upload : pending) {
    // Only keys the tool writes: other programs' uploads are theirs.
    if (upload.key.find('/', prefix.size()) != std::string::npos || !EndsWith(upload.key, ".zip")) {
      continue;
    }
    const S3Location left{object_.bucket, upload.key};
    std::string problem;
    // A failed abort is only logged, since an old upload does not hinder the new one.
    if (client_.AbortMultipartUpload(left, upload.uploadId, &problem)) {
      reporter_.ProcessLog("Aborted the unfinished upload of " + S3PathText(left) + " that a run left");
    } else {
      reporter_.ProcessLog("Not abort the unfinished upload of " + S3PathText(left) + ": " + problem);
    }
  }
  if (!client_.CreateMultipartUpload(object_, &uploadId_, reason)) return false;
  current_.reserve(PartSize(1));
  // The workers read uploadId_ without the lock, so they start only after it is set.
  for (int i = 0; i < kInFlight; ++i) workers_.emplace_back([this] { Work(); });
  return true;
}

void S3UploadSink::Work() {
  for (;;) {
    Part part;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; parts still queued at that point are sent
      // first.
      if (queue_.empty()) return;
      part = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the removal, or Drain could see an empty queue and no busy
      // worker while this part is still unsent.
      ++busy_;
    }
    std::string etag;
    std::string reason;
    const bool sent = client_.UploadPart(object_, uploadId_, part.number, part.bytes.data(), part.bytes.size(),
                                         &etag, &reason);
    // The bytes go before the next part is taken: memory stays bounded.
    std::string().swap(part.bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    if (sent) {
      // Parts may finish out of order: if part 3 is first, the list grows to three and slots 0 and
      // 1 stay empty until their parts arrive.
      if (etags_.size() < static_cast<size_t>(part.number)) etags_.resize(part.number);
      etags_[part.number - 1] = etag;
    } else if (failure_.empty()) {
      failure_ = reason;
    }
    // Workers, Queue and Drain wait on this one condition variable for different things, so all
    // are woken.
    changed_.notify_all();
  }
}

void S3UploadSink::Fail(const std::string& reason) {
  // Later failures are often consequences of the first, so the first is kept.
  if (reason_.empty()) reason_ = reason;
}

bool S3UploadSink::Queue() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Queued and busy parts count together, so the writer blocks at four; a failure also ends the
  // wait.
  changed_.wait(lock, [&] { return !failure_.empty() || static_cast<int>(queue_.size()) + busy_ < kInFlight; });
  if (!failure_.empty()) {
    Fail(failure_);
    return false;
  }
  if (partNumber_ == kMaxParts) {
    Fail("the archive needs more than " + std::to_string(kMaxParts) + " parts");
    return false;
  }
  queue_.push_back({++partNumber_, std::move(current_)});
  changed_.notify_all();
  lock.unlock();
  // A moved-from string has unspecified contents, so it is replaced before the next part is
  // filled.
  current_ = std::string();
  current_.reserve(PartSize(partNumber_ + 1));
  return true;
}

bool S3UploadSink::Write(const char* data, size_t size) {
  if (!reason_.empty()) return false;
  written_ += size;
  // A write of 20 MiB into an empty first part queues two parts of 8 MiB and leaves 4 MiB in
  // current_. The size is asked for again each round because Queue advances partNumber_.
  while (size > 0) {
    const size_t room = PartSize(partNumber_ + 1) - current_.size();
    const size_t n = std::min(room, size);
    current_.append(data, n);
    data += n;
    size -= n;
    if (current_.size() == PartSize(partNumber_ + 1) && !Queue()) return false;
  }
  return true;
}

bool S3UploadSink::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A failure ends the wait early, even with other parts still in flight; StopWorkers then joins
  // them.
  changed_.wait(lock, [&] { return !failure_.empty() || (queue_.empty() && busy_ == 0); });
  if (!failure_.empty()) {
    Fail(failure_);
    return false;
  }
  return true;
}

void S3UploadSink::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Parts not started yet are not sent: the upload is being given up.
    if (!failure_.empty()) queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  // Emptying the list lets the destructor call this again after Finish without joining a thread
  // twice.
  workers_.clear();
}

void S3UploadSink::Abort(const S3Location& object, const std::string& uploadId) {
  std::string problem;
  if (!client_.AbortMultipartUpload(object, uploadId, &problem)) {
    reporter_.ProcessLog("Not abort the upload of " + S3PathText(object) + ": " + problem);
  }
}

bool S3UploadSink::CheckSize(const S3Location& object) {
  // The completion's answer says little (some stores leave its ETag empty):
  // the object's own size tells that every part is in.
  uint64_t size = 0;
  std::string reason;
  if (!client_.HeadObject(object, &size, &reason)) {
    Fail(reason);
    return false;
  }
  if (size != written_) {
    Fail("the store holds " + std::to_string(size) + " bytes of " + S3PathText(object) + ", not " +
         std::to_string(written_));
    return false;
  }
  return true;
}

bool S3UploadSink::Complete() {
  std::string reason;
  // Reading etags_ without the lock is fine here, because Finish has already joined the workers.
  if (!client_.CompleteMultipartUpload(object_, uploadId_, etags_, &reason)) {
    Fail(reason);
    return false;
  }
  return CheckSize(object_);
}

bool S3UploadSink::KeepAside() {
  std::string reason;
  // The size check runs only after a successful copy, and it compares against the same written_
  // count as the original.
  const bool copied = client_.CopyObject(object_, partial_, &reason) && CheckSize(partial_);
  if (!copied) Fail(reason);
  // Whether or not the copy was made, the key must not hold a failed run's archive.
  if (!client_.DeleteObject(object_, &reason)) {
    Fail(reason);
    return false;
  }
  return copied;
}

bool S3UploadSink::Finish(Ending ending) {
  // Set before any work, so the destructor does not finish a second time, whatever the outcome.
  finished_ = true;
  if (uploadId_.empty()) return ending == Ending::kAbandoned;
  // A leftover buffer goes out as the last, shorter part. An archive with no bytes still queues
  // one empty part, since a multipart upload cannot be completed without parts.
  const bool sent = ending != Ending::kAbandoned && reason_.empty() &&
                    (current_.empty() && partNumber_ > 0 ? true : Queue()) && Drain();
  // Joining comes before the abort, because a part still in flight could be stored after it.
  StopWorkers();
  if (!sent) {
    Abort(object_, uploadId_);
    return ending == Ending::kAbandoned;
  }
  if (ending == Ending::kCompleteFailed) {
    uint64_t size = 0;
    std::string ignored;
    // Checked before completing, since completion would overwrite the object under this key.
    if (client_.HeadObject(object_, &size, &ignored)) {
      Abort(object_, uploadId_);
      Fail(S3PathText(object_) + " holds an earlier backup, which the archive of a run with errors does not replace");
      return false;
    }
  }
  if (!Complete()) {
    Abort(object_, uploadId_);
    return false;
  }
  if (ending == Ending::kComplete) return true;
  if (!KeepAside()) return false;
  reporter_.Notice("Archive kept as " + S3PathText(partial_), "ERROR ARCHIVE: kept as " + S3PathText(partial_));
  return true;
}
