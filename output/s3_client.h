// Requests to an S3-compatible object store over libcurl, signed with its
// built-in AWS Signature V4, path-style: the multipart upload's steps, the
// server-side copy, the listing of unfinished uploads, HEAD, DELETE
// and ranged GETs. Requests that meet
// a 5xx answer, a timeout or a reset are retried a bounded number of times
// with exponential backoff, each retry said in the process log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/run_reporter.h"

struct CurlLibrary;

// Where the store is and who signs. The secrets stay in memory only: no
// message, log line or argument vector shows them.
struct S3Settings {
  std::string endpoint;  // "https://host[:port]" or "http://..."; no path
  std::string region = "us-east-1";
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // empty: none
  std::string caFile;        // empty: the system's CA store
  int maxAttempts = 5;       // tries of one request, the first included
  long stallSeconds = 60;    // a transfer that moves no byte this long is cut and retried
};

// "s3://BUCKET/KEY" taken apart; the key may be empty or end in "/".
struct S3Location {
  std::string bucket;
  std::string key;
};

// True when path names an object or prefix in a store.
bool IsS3Path(const std::string& path);

// Splits "s3://BUCKET[/KEY]". False, with the reason, when the bucket is
// missing or is no valid bucket name.
bool ParseS3Path(const std::string& path, S3Location* location, std::string* reason);

// "s3://" + bucket + "/" + key, as messages show it.
std::string S3PathText(const S3Location& location);

// A multipart upload the store still holds, from ListMultipartUploads.
struct S3PendingUpload {
  std::string key;
  std::string uploadId;
};

// Any thread may call any method at the same time as others: each request
// takes a connection of its own from a pool that keeps them alive.
class S3Client {
 public:
  // Takes the secret key and session token out of *settings, which keeps
  // only overwritten, empty strings: the client's own copies are the only
  // ones left, for every request and retry. Borrows reporter for the
  // client's lifetime; its process log gets the retries.
  S3Client(S3Settings* settings, RunReporter& reporter);
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;
  // Forgets the secret key.
  ~S3Client();

  // Starts a multipart upload of key; sets *uploadId. False, with the reason.
  bool CreateMultipartUpload(const S3Location& object, std::string* uploadId, std::string* reason);

  // Uploads one part (numbered from 1) of size bytes, with its SHA-256 so
  // the store checks what it received; sets *etag. False, with the reason.
  bool UploadPart(const S3Location& object, const std::string& uploadId, int partNumber, const char* data,
                  size_t size, std::string* etag, std::string* reason);

  // Copies source, an object of the same store of at most 5 GiB, onto
  // object, without its bytes passing through here. False, with the reason.
  bool CopyObject(const S3Location& source, const S3Location& object, std::string* reason);

  // Completes the upload from its parts' ETags (part i + 1 is etags[i]).
  // False, with the reason; the upload is then still pending.
  bool CompleteMultipartUpload(const S3Location& object, const std::string& uploadId,
                               const std::vector<std::string>& etags, std::string* reason);

  // Drops the upload and its parts. False, with the reason.
  bool AbortMultipartUpload(const S3Location& object, const std::string& uploadId, std::string* reason);

  // The uploads pending in bucket under prefix (every page). False, with the reason.
  bool ListMultipartUploads(const std::string& bucket, const std::string& prefix,
                            std::vector<S3PendingUpload>* uploads, std::string* reason);

  // The object's size. False, with the reason, when it is not there.
  bool HeadObject(const S3Location& object, uint64_t* size, std::string* reason);

  // Reads exactly size bytes at offset into buffer. False, with the reason,
  // also when the object ends before them.
  bool GetRange(const S3Location& object, uint64_t offset, size_t size, char* buffer, std::string* reason);

  // Reads the object's last size bytes (fewer when it is smaller) into
  // *tail and its whole size into *objectSize: one request for the end of
  // a zip archive. False, with the reason.
  bool GetTail(const S3Location& object, size_t size, std::string* tail, uint64_t* objectSize,
               std::string* reason);

  // Removes the object (a missing one is no failure). False, with the reason.
  bool DeleteObject(const S3Location& object, std::string* reason);

 private:
  struct Request;
  struct Response;
  // Sends request, retrying what may pass on a second try; false, with
  // the reason, once it failed for good or the store refused it.
  bool Send(const Request& request, Response* response, std::string* reason);
  bool SendOnce(const Request& request, Response* response, std::string* error, bool* retry);
  std::string Url(const std::string& bucket, const std::string& key, const std::string& query) const;

  // Handles are reused so that their connections stay open.
  void* TakeHandle();
  void ReturnHandle(void* handle);

  S3Settings settings_;
  const CurlLibrary* curl_ = nullptr;  // null when libcurl could not be loaded, for the reason in curlFailure_
  std::string curlFailure_;
  std::string sigv4_;  // "aws:amz:REGION:s3"
  RunReporter& reporter_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // guarded by mutex_
};
