// Reads zip archives (the tool's own and any ordinary one) for restore and
// verify: the entry list, and each entry's bytes in chunks, checked at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_source.h"
#include "archive/raw_inflater.h"

struct ZipEntryInfo {
  std::string name;  // the stored bytes (UTF-8 when the flag says so), unchanged
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated; others are listed but cannot be read
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t headerOffset = 0;  // of the entry's local header
};

// One archive, listed once by Open and not changed after it, so any number
// of threads may read entries of it at the same time, each with a
// ZipEntryReader of its own.
class ZipReader {
 public:
  ZipReader() = default;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the file at path and lists its entries from the central
  // directory. When the directory is missing or damaged (an archive cut
  // short) the entries come from walking the local headers from the start,
  // and cut() says where the walk stopped. False, with the reason, when the
  // file cannot be read or is no zip archive at all.
  bool Open(const std::string& path, std::string* reason);

  // The same for an archive read from source, which the reader then owns;
  // name stands for it in the reasons.
  bool Open(std::unique_ptr<ArchiveSource> source, const std::string& name, std::string* reason);

  // The entries in directory order (file order when walked).
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  // The archive comment's bytes; empty when walked.
  const std::string& comment() const { return comment_; }
  uint64_t fileSize() const { return fileSize_; }
  // Where the bytes come from; readers share it.
  const ArchiveSource& source() const { return *source_; }

  // True when the central directory could not be used.
  bool cut() const { return cut_; }
  // With cut(): the file offset where the last complete entry ends (the
  // first byte outside them), and what was found there.
  uint64_t cutOffset() const { return cutOffset_; }
  const std::string& cutReason() const { return cutReason_; }

 private:
  bool ReadCentralDirectory(std::string* reason);
  void WalkLocalHeaders();

  std::unique_ptr<ArchiveSource> source_;
  uint64_t fileSize_ = 0;
  std::vector<ZipEntryInfo> entries_;
  std::string comment_;
  bool cut_ = false;
  uint64_t cutOffset_ = 0;
  std::string cutReason_;
};

// Reads one entry's bytes with a bounded buffer, whatever the entry's size:
// small reads first (a script's head is a few lines), growing to the
// source's read-ahead size. One reader per thread; the ZipReader must
// outlive it.
class ZipEntryReader {
 public:
  ZipEntryReader() = default;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Starts reading entry (one of zip's) from its first byte. False, with
  // the reason, when its local header is unreadable or its method or
  // encryption cannot be read.
  bool Open(const ZipReader& zip, const ZipEntryInfo& entry, std::string* reason);

  // Puts the next bytes (at most size, at least one unless the entry is
  // done) into buffer and sets *got; *got is 0 once the entry has ended and
  // its CRC-32 and sizes matched. False, with the reason, on a read error,
  // damaged deflate data, or a CRC or size that does not match.
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason);

 private:
  bool Finish(std::string* reason);
  // Reads the next compressed bytes into input_, after those not used yet;
  // false, with the reason.
  bool Fill(std::string* reason);

  const ArchiveSource* source_ = nullptr;
  std::string name_;
  uint16_t method_ = 0;
  uint32_t expectedCrc_ = 0;
  uint64_t expectedSize_ = 0;
  uint64_t dataOffset_ = 0;      // of the entry's first data byte in the file
  uint64_t compressedLeft_ = 0;  // bytes of data not read from the file yet
  uint64_t compressedRead_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = false;
  RawInflater inflater_;
  bool needInput_ = false;      // the inflater has taken all it was offered
  bool streamEnded_ = false;    // the deflate stream has ended
  std::vector<char> input_;
  size_t fillSize_ = 0;     // how much the next Fill asks for
  size_t inputAt_ = 0;      // the first byte of input_ not used yet
  size_t inputLength_ = 0;  // the bytes in input_
};
