// An archive that is an object in a store, read with ranged GETs: the end
// (where the central directory is) in one request at Open, the entries in
// large ranges, never the whole object in memory or on disk.
#pragma once

#include <memory>
#include <string>

#include "archive/archive_source.h"
#include "output/s3_client.h"

// Any thread may read once Open has returned; each read is a request of
// its own on the client's pooled connections.
class S3ArchiveSource : public ArchiveSource {
 public:
  // Takes the client, which the source then owns.
  S3ArchiveSource(std::unique_ptr<S3Client> client, const S3Location& object)
      : client_(std::move(client)), object_(object) {}

  // Reads the object's size and its last bytes. False, with the reason
  // (the object's path included), when the store does not give them.
  bool Open(std::string* reason);

  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, std::string* reason) const override;
  size_t ReadAheadSize() const override;

 private:
  std::unique_ptr<S3Client> client_;
  S3Location object_;
  uint64_t size_ = 0;
  std::string tail_;  // the object's last bytes, which the directory's reads come from
};
