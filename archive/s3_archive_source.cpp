#include "archive/s3_archive_source.h"

#include <cstring>

namespace {

// The end record, a comment of at most 64 KiB and the Zip64 records before
// them: what the reader looks at first, fetched in the same request.
constexpr size_t kTailSize = 22 + 0xffff + 20 + 56;
// Large enough that a request's round trip is small beside its transfer;
// small enough that a reader per connection stays a few MiB.
constexpr size_t kReadAhead = 8 * 1024 * 1024;

}  // namespace

bool S3ArchiveSource::Open(std::string* reason) {
  std::string problem;
  if (!client_->GetTail(object_, kTailSize, &tail_, &size_, &problem)) {
    *reason = S3PathText(object_) + ": " + problem;
    return false;
  }
  return true;
}

bool S3ArchiveSource::ReadAt(uint64_t offset, void* buffer, size_t size, std::string* reason) const {
  if (offset > size_ || size > size_ - offset) {
    *reason = "the object ends at byte " + std::to_string(size_);
    return false;
  }
  const uint64_t tailStart = size_ - tail_.size();
  if (offset >= tailStart) {
    std::memcpy(buffer, tail_.data() + (offset - tailStart), size);
    return true;
  }
  return client_->GetRange(object_, offset, size, static_cast<char*>(buffer), reason);
}

size_t S3ArchiveSource::ReadAheadSize() const { return kReadAhead; }
