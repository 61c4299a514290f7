// An archive uploaded to an object store as it is written: a multipart
// upload of its key, in parts of a fixed size, several in flight. The object
// appears only when the upload is completed, the store's own atomic step (as
// a rename is for a file). A cut archive's upload is aborted, so no part is
// left to pay for; the whole archive of a run that met errors is kept as the
// key + ".partial".
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/run_reporter.h"
#include "output/archive_sink.h"
#include "output/s3_client.h"

// Write and Finish are called by the thread that writes the archive; the
// parts go on threads of the sink's own, which only call the client.
class S3UploadSink : public ArchiveSink {
 public:
  // Borrows client and reporter for the sink's lifetime. object.key is the
  // archive's final key.
  S3UploadSink(S3Client& client, const S3Location& object, RunReporter& reporter);
  S3UploadSink(const S3UploadSink&) = delete;
  S3UploadSink& operator=(const S3UploadSink&) = delete;
  // A sink never finished is abandoned: its upload is aborted.
  ~S3UploadSink() override;

  // Aborts the uploads that killed runs left under the key's prefix (the
  // tool's own keys, those ending in ".zip"), each said in the process log,
  // then starts the upload. False, with the reason.
  bool Start(std::string* reason);

  // Queues size bytes; blocks while every part buffer is in flight. False
  // once a part could not be uploaded.
  bool Write(const char* data, size_t size) override;

  // kComplete: uploads the rest, completes the upload and checks the
  // object's size. kCompleteFailed: the same, when no object holds the key
  // yet (an earlier backup under it is never replaced), then the store copies
  // it to the key + ".partial" and the key is removed: "Archive kept as ...".
  // kAbandoned: aborts the upload. False, with FailureReason(), when that
  // could not be done; an upload that cannot be completed is aborted.
  bool Finish(Ending ending) override;

  const std::string& FailureReason() const override { return reason_; }

 private:
  struct Part {
    int number;
    std::string bytes;
  };
  void Work();
  // Hands the part being filled to the workers; false after a failure.
  bool Queue();
  // Waits until no part is queued or in flight; false after a failure.
  bool Drain();
  void Fail(const std::string& reason);
  void StopWorkers();
  void Abort(const S3Location& object, const std::string& uploadId);
  // Completes the upload and checks the object's size; false after Fail.
  bool Complete();
  // Moves the completed object to the key + ".partial"; false after Fail.
  bool KeepAside();
  // The object's size when it is there; false after Fail.
  bool CheckSize(const S3Location& object);

  S3Client& client_;
  const S3Location object_;
  const S3Location partial_;  // the key + ".partial"
  RunReporter& reporter_;
  std::string uploadId_;
  std::string current_;  // the part being filled
  int partNumber_ = 0;   // of the last part queued
  uint64_t written_ = 0;
  bool finished_ = false;
  std::string reason_;  // the first failure, for the writer's thread

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<Part> queue_;
  int busy_ = 0;
  std::vector<std::string> etags_;  // part n's at n - 1
  std::string failure_;
  bool stopping_ = false;

  std::vector<std::thread> workers_;
};
