// Where an archive's bytes are read from for restore and verify: a local
// file, or an object in a store read with ranged requests. The zip reader
// is written against this interface alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opened before it is handed to the reader and not changed after it, so any
// number of threads may read at the same time.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;

  // The archive's size in bytes.
  virtual uint64_t Size() const = 0;

  // Reads exactly size bytes at offset into buffer. False, with the reason,
  // on an error or when the archive ends before them.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t size, std::string* reason) const = 0;

  // The most bytes one read of an entry should ask for: each read of a
  // store's object is a request, so it wants far larger reads than a file.
  virtual size_t ReadAheadSize() const = 0;
};

// A local file, read with pread.
class FileArchiveSource : public ArchiveSource {
 public:
  FileArchiveSource() = default;
  FileArchiveSource(const FileArchiveSource&) = delete;
  FileArchiveSource& operator=(const FileArchiveSource&) = delete;
  ~FileArchiveSource() override;

  // Opens path, which must be a regular file. False, with the reason
  // (path included), when it cannot be read.
  bool Open(const std::string& path, std::string* reason);

  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, std::string* reason) const override;
  size_t ReadAheadSize() const override { return 64 * 1024; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};
