/*
 * Lists the entries of a zip archive and reads the data of one entry at a time, checking it
 * against the sizes and CRC-32 the archive states. The list comes from the central directory; when
 * that cannot be read but the archive begins with a local header, the entries are collected by
 * stepping from header to header, and the archive is marked as cut. An entry reader borrows the
 * archive's source, so the ZipReader must outlive it. Its compressed bytes pass through one input
 * buffer, refilled in growing steps, and are then copied or inflated into the caller's buffer.
 */
#include "archive/zip_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/entry_crc.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr size_t kInputBufferSize = 64 * 1024;

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const unsigned char* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const unsigned char* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

// Replaces each field that holds its all-ones marker by the next value of the
// Zip64 extra field, in the order the format gives them.
void ApplyZip64Extra(const unsigned char* extra, size_t length, uint64_t* fields[], size_t count) {
  size_t at = 0;
  while (at + 4 <= length) {
    const uint16_t id = Get16(extra + at);
    const uint16_t size = Get16(extra + at + 2);
    const size_t end = at + 4 + size;
    // A block that claims more bytes than the extra field has ends the search, leaving the fields
    // as they were.
    if (end > length) return;
    if (id == kZip64ExtraId) {
      size_t next = at + 4;
      for (size_t i = 0; i < count; ++i) {
        if (*fields[i] != 0xffffffffu) continue;
        if (next + 8 > end) return;
        *fields[i] = Get64(extra + next);
        next += 8;
      }
      return;
    }
    at = end;
  }
}

}  // namespace

bool ZipReader::Open(const std::string& path, std::string* reason) {
  auto file = std::make_unique<FileArchiveSource>();
  if (!file->Open(path, reason)) return false;
  return Open(std::move(file), path, reason);
}

// Succeeds for a damaged archive too, as long as it starts with a local header; cut_ then tells
// the caller that the list may be incomplete, and cutReason_ why.
bool ZipReader::Open(std::unique_ptr<ArchiveSource> source, const std::string& path, std::string* reason) {
  source_ = std::move(source);
  fileSize_ = source_->Size();
  std::string directoryProblem;
  if (ReadCentralDirectory(&directoryProblem)) return true;
  // The directory is parsed straight into entries_, so a failure halfway leaves entries that the
  // walk below would add a second time.
  entries_.clear();
  comment_.clear();
  unsigned char signature[4];
  std::string ignored;
  if (!source_->ReadAt(0, signature, sizeof signature, &ignored) || Get32(signature) != kLocalHeaderSignature) {
    *reason = path + ": not a zip archive (" + directoryProblem + ")";
    return false;
  }
  cut_ = true;
  WalkLocalHeaders();
  // The walk has to come first, as it sets the second half of this text, for example "no end of
  // central directory; the file ends inside entry 'a.txt'".
  cutReason_ = directoryProblem + "; " + cutReason_;
  return true;
}

// Works backwards from the end of the file: the end record gives the directory's place, a Zip64
// record before it overrides those values, and the directory is then read whole and parsed. On
// failure entries_ and comment_ may be partly filled, and the caller clears them.
bool ZipReader::ReadCentralDirectory(std::string* reason) {
  // The end record sits in the last 22 bytes plus a comment of at most 64 KiB.
  const uint64_t tailSize = fileSize_ < kEndSize + 0xffff ? fileSize_ : kEndSize + 0xffff;
  std::string tail(tailSize, '\0');
  const uint64_t tailStart = fileSize_ - tailSize;
  if (tailSize < kEndSize || !source_->ReadAt(tailStart, &tail[0], tailSize, reason)) {
    *reason = "no end of central directory";
    return false;
  }
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  // Starts one past the last place where a whole record fits, because the loop condition lowers it
  // before use. In a file of exactly 22 bytes it starts at 1, and offset 0 is the single place
  // tried.
  size_t end = tailSize - kEndSize + 1;
  bool found = false;
  while (end-- > 0) {
    // A comment that runs exactly to the end of the file tells the real record
    // from the same four bytes inside compressed data.
    if (Get32(t + end) == kEndSignature && end + kEndSize + Get16(t + end + 20) == tailSize) {
      found = true;
      break;
    }
  }
  if (!found) {
    *reason = "no end of central directory";
    return false;
  }
  const unsigned char* record = t + end;
  const uint64_t endOffset = tailStart + end;
  uint64_t count = Get16(record + 10);
  uint64_t directorySize = Get32(record + 12);
  uint64_t directoryOffset = Get32(record + 16);
  comment_.assign(reinterpret_cast<const char*>(record + 22), Get16(record + 20));
  // The directory must end at or before this point, which moves forward to the Zip64 end record
  // when there is one.
  uint64_t directoryEnd = endOffset;

  unsigned char locator[kZip64LocatorSize];
  std::string ignored;
  // A Zip64 locator, if present, sits directly before the end record. Not finding one is no error:
  // the 32-bit values then stand.
  if (endOffset >= kZip64LocatorSize &&
      source_->ReadAt(endOffset - kZip64LocatorSize, locator, sizeof locator, &ignored) &&
      Get32(locator) == kZip64LocatorSignature) {
    const uint64_t zip64EndOffset = Get64(locator + 8);
    unsigned char zip64End[kZip64EndSize];
    if (zip64EndOffset + kZip64EndSize > endOffset ||
        !source_->ReadAt(zip64EndOffset, zip64End, sizeof zip64End, reason) ||
        Get32(zip64End) != kZip64EndSignature) {
      *reason = "damaged Zip64 end of central directory";
      return false;
    }
    count = Get64(zip64End + 32);
    directorySize = Get64(zip64End + 40);
    directoryOffset = Get64(zip64End + 48);
    directoryEnd = zip64EndOffset;
  }
  // Subtracting, after the offset is known to be in range, avoids a sum that could wrap. With the
  // limit at 1000 and the offset at 900, a size of 200 is refused because only 100 bytes remain.
  if (directoryOffset > directoryEnd || directorySize > directoryEnd - directoryOffset) {
    *reason = "the central directory lies outside the file";
    return false;
  }
  std::string directory(directorySize, '\0');
  if (directorySize > 0 && !source_->ReadAt(directoryOffset, &directory[0], directorySize, reason)) return false;
  const auto* d = reinterpret_cast<const unsigned char*>(directory.data());
  size_t at = 0;
  // The count decides how many headers are parsed: too high a count fails at the first missing
  // header, while bytes after the last counted entry are not looked at.
  for (uint64_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > directorySize || Get32(d + at) != kCentralHeaderSignature) {
      *reason = "damaged central directory at entry " + std::to_string(i + 1);
      return false;
    }
    const unsigned char* h = d + at;
    const size_t nameLength = Get16(h + 28);
    const size_t extraLength = Get16(h + 30);
    const size_t commentLength = Get16(h + 32);
    if (at + kCentralHeaderSize + nameLength + extraLength + commentLength > directorySize) {
      *reason = "damaged central directory at entry " + std::to_string(i + 1);
      return false;
    }
    ZipEntryInfo entry;
    entry.flags = Get16(h + 8);
    entry.method = Get16(h + 10);
    entry.crc = Get32(h + 16);
    entry.compressedSize = Get32(h + 20);
    entry.size = Get32(h + 24);
    entry.headerOffset = Get32(h + 42);
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameLength);
    // This is the order of the Zip64 values, uncompressed size first, which differs from the order
    // of the 32-bit fields in the header.
    uint64_t* fields[] = {&entry.size, &entry.compressedSize, &entry.headerOffset};
    ApplyZip64Extra(h + kCentralHeaderSize + nameLength, extraLength, fields, 3);
    // Checked only after the Zip64 values are in, since until then the offset may be just the
    // marker.
    if (entry.headerOffset >= directoryOffset) {
      *reason = "entry " + Quoted(entry.name) + " starts inside the central directory";
      return false;
    }
    entries_.push_back(std::move(entry));
    at += kCentralHeaderSize + nameLength + extraLength + commentLength;
  }
  return true;
}

// Adds an entry only when its data is complete and is followed by a known header or the end of the
// file. Each way out sets cutReason_, and cutOffset_ is left at the first byte after the last
// entry accepted.
void ZipReader::WalkLocalHeaders() {
  uint64_t offset = 0;
  std::string readProblem;
  for (;;) {
    cutOffset_ = offset;
    if (offset == fileSize_) {
      cutReason_ = "the file ends after the last complete entry";
      return;
    }
    unsigned char h[kLocalHeaderSize];
    // Four bytes are read first because an end record can be shorter than the 30 bytes of a local
    // header; reading 30 at once would report it as a cut local header.
    if (!source_->ReadAt(offset, h, 4, &readProblem)) {
      cutReason_ = "the file ends inside a header";
      return;
    }
    const uint32_t signature = Get32(h);
    if (signature == kCentralHeaderSignature || signature == kZip64EndSignature || signature == kEndSignature) {
      cutReason_ = "the central directory starts here but is incomplete";
      return;
    }
    if (signature != kLocalHeaderSignature) {
      cutReason_ = "no local header here";
      return;
    }
    if (!source_->ReadAt(offset, h, sizeof h, &readProblem)) {
      cutReason_ = "the file ends inside a local header";
      return;
    }
    ZipEntryInfo entry;
    entry.headerOffset = offset;
    entry.flags = Get16(h + 6);
    entry.method = Get16(h + 8);
    entry.crc = Get32(h + 14);
    entry.compressedSize = Get32(h + 18);
    entry.size = Get32(h + 22);
    const size_t nameLength = Get16(h + 26);
    const size_t extraLength = Get16(h + 28);
    std::string nameAndExtra(nameLength + extraLength, '\0');
    if (!nameAndExtra.empty() &&
        !source_->ReadAt(offset + kLocalHeaderSize, &nameAndExtra[0], nameAndExtra.size(), &readProblem)) {
      cutReason_ = "the file ends inside a local header";
      return;
    }
    entry.name = nameAndExtra.substr(0, nameLength);
    uint64_t* fields[] = {&entry.size, &entry.compressedSize};
    ApplyZip64Extra(reinterpret_cast<const unsigned char*>(nameAndExtra.data()) + nameLength, extraLength,
                    fields, 2);
    // With this flag the sizes follow the data, so the place of the next header is unknown and the
    // walk cannot go on.
    if (entry.flags & kFlagDataDescriptor) {
      cutReason_ = "the local header of entry " + Quoted(entry.name) + " does not hold its sizes";
      return;
    }
    const uint64_t dataStart = offset + kLocalHeaderSize + nameAndExtra.size();
    // A writer still inside the entry leaves all-ones sizes, which must not wrap.
    if (dataStart > fileSize_ || entry.compressedSize > fileSize_ - dataStart) {
      cutReason_ = "the file ends inside entry " + Quoted(entry.name);
      return;
    }
    // A header whose sizes were left zero points at data, not at the next header.
    const uint64_t dataEnd = dataStart + entry.compressedSize;
    unsigned char next[4];
    // An entry that ends exactly at the end of the file has nothing to check after it; it is
    // accepted, and the next round ends the walk.
    if (dataEnd < fileSize_ && (!source_->ReadAt(dataEnd, next, sizeof next, &readProblem) ||
                                (Get32(next) != kLocalHeaderSignature && Get32(next) != kCentralHeaderSignature &&
                                 Get32(next) != kZip64EndSignature && Get32(next) != kEndSignature))) {
      cutReason_ = "entry " + Quoted(entry.name) + " is not followed by a header; it is incomplete";
      return;
    }
    entries_.push_back(std::move(entry));
    offset = dataEnd;
  }
}

// Resets all state left from an earlier entry, so one reader can serve many entries in turn. The
// sizes and CRC come from the ZipEntryInfo; the local header supplies only its signature and the
// lengths needed to find the data.
bool ZipEntryReader::Open(const ZipReader& zip, const ZipEntryInfo& entry, std::string* reason) {
  source_ = &zip.source();
  fillSize_ = kInputBufferSize;
  inputAt_ = 0;
  inputLength_ = 0;
  name_ = entry.name;
  method_ = entry.method;
  expectedCrc_ = entry.crc;
  expectedSize_ = entry.size;
  compressedLeft_ = entry.compressedSize;
  compressedRead_ = 0;
  produced_ = 0;
  crc_ = 0;
  ended_ = false;
  needInput_ = false;
  streamEnded_ = false;
  const std::string prefix = "entry " + Quoted(name_) + ": ";
  // Each read of a store's object is a request: the header comes with the
  // entry's first bytes there, which small entries are whole in.
  const bool withData = source_->ReadAheadSize() > kInputBufferSize && entry.headerOffset < zip.fileSize();
  // For an entry at byte 1000 of a 1200-byte archive this is 200 bytes. It is never below 30, so a
  // header cut off by the end of the archive makes the read fail.
  const size_t headRead =
      withData ? static_cast<size_t>(std::max<uint64_t>(
                     kLocalHeaderSize, std::min<uint64_t>(kInputBufferSize, zip.fileSize() - entry.headerOffset)))
               : kLocalHeaderSize;
  if (input_.size() < headRead) input_.resize(headRead);
  const auto* h = reinterpret_cast<const unsigned char*>(input_.data());
  std::string problem;
  if (!source_->ReadAt(entry.headerOffset, input_.data(), headRead, &problem) ||
      Get32(h) != kLocalHeaderSignature) {
    *reason = prefix + "no local header at byte " + std::to_string(entry.headerOffset);
    return false;
  }
  // The name and extra lengths must be the local header's own, since its extra field may differ in
  // length from the one in the central directory.
  dataOffset_ = entry.headerOffset + kLocalHeaderSize + Get16(h + 26) + Get16(h + 28);
  if (entry.flags & kFlagEncrypted) {
    *reason = prefix + "encrypted";
    return false;
  }
  if (method_ != 0 && method_ != 8) {
    *reason = prefix + "compression method " + std::to_string(method_) + " is not supported";
    return false;
  }
  if (method_ == 0 && entry.compressedSize != entry.size) {
    *reason = prefix + "stored with two different sizes";
    return false;
  }
  if (dataOffset_ > zip.fileSize() || entry.compressedSize > zip.fileSize() - dataOffset_) {
    *reason = prefix + "cut short: the archive ends at byte " + std::to_string(zip.fileSize());
    return false;
  }
  if (method_ == 8) inflater_.Reset();
  const uint64_t skip = dataOffset_ - entry.headerOffset;
  // Data that arrived with the header moves to the front of the buffer and counts as the first
  // fill. With 200 bytes read and a header of 40 including its name, up to 160 bytes of data are
  // in hand. From here on the header is overwritten.
  if (withData && skip < headRead) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(headRead - skip, compressedLeft_));
    std::memmove(input_.data(), input_.data() + skip, n);
    compressedRead_ = n;
    compressedLeft_ -= n;
    inputLength_ = n;
    fillSize_ = std::min(2 * fillSize_, source_->ReadAheadSize());
  }
  return true;
}

// Moves the unread bytes to the front and appends the next piece behind them, because the inflater
// needs input it did not count as used to be offered again. With 3 bytes kept and 65536 read,
// 65539 are in hand. The piece never goes past the entry's compressed data.
bool ZipEntryReader::Fill(std::string* reason) {
  const size_t kept = inputLength_ - inputAt_;
  const size_t n = compressedLeft_ < fillSize_ ? static_cast<size_t>(compressedLeft_) : fillSize_;
  if (input_.size() < kept + n) input_.resize(kept + n);
  std::memmove(input_.data(), input_.data() + inputAt_, kept);
  std::string problem;
  if (!source_->ReadAt(dataOffset_ + compressedRead_, input_.data() + kept, n, &problem)) {
    *reason = "entry " + Quoted(name_) + ": " + problem;
    return false;
  }
  compressedRead_ += n;
  compressedLeft_ -= n;
  inputAt_ = 0;
  inputLength_ = kept + n;
  // Doubles from 64 KiB up to the source's read-ahead size, so small entries cost little and long
  // ones need fewer reads. The outer max keeps the size from shrinking when the read-ahead size is
  // smaller.
  fillSize_ = std::max(fillSize_, std::min(2 * fillSize_, source_->ReadAheadSize()));
  return true;
}

// Runs once, when the data is used up. As ended_ is set before the checks, a mismatch is reported
// by this one call and later reads return true with no bytes, so a caller must stop at the first
// false.
bool ZipEntryReader::Finish(std::string* reason) {
  ended_ = true;
  const std::string prefix = "entry " + Quoted(name_) + ": ";
  if (method_ == 8 && (compressedLeft_ != 0 || inputAt_ != inputLength_)) {
    *reason = prefix + "the deflate data ends before the entry's compressed size";
    return false;
  }
  if (produced_ != expectedSize_) {
    *reason = prefix + "holds " + std::to_string(produced_) + " bytes, the archive says " +
              std::to_string(expectedSize_);
    return false;
  }
  if (crc_ != expectedCrc_) {
    char text[80];
    std::snprintf(text, sizeof text, "CRC-32 is %08x, the archive says %08x", crc_, expectedCrc_);
    *reason = prefix + text;
    return false;
  }
  return true;
}

// True with *got at 0 means the end, so size must be above zero. The byte count and CRC are
// checked only in that last call: for a 10-byte entry the first read may hand out all 10 bytes,
// and the second gives the verdict. Callers must read on until then before relying on the data.
bool ZipEntryReader::Read(char* buffer, size_t size, size_t* got, std::string* reason) {
  *got = 0;
  if (ended_) return true;
  if (method_ == 0) {
    if (inputAt_ == inputLength_) {
      if (compressedLeft_ == 0) return Finish(reason);
      if (!Fill(reason)) return false;
    }
    const size_t n = std::min(size, inputLength_ - inputAt_);
    std::memcpy(buffer, input_.data() + inputAt_, n);
    inputAt_ += n;
    produced_ += n;
    crc_ = ExtendCrc32(crc_, buffer, n);
    *got = n;
    return true;
  }
  // Goes round again while a pass yields no output. When no data came with the header, the first
  // pass has no input, gets kNeedInput, and the second pass fills the buffer.
  for (;;) {
    if (streamEnded_) return Finish(reason);
    if (needInput_) {
      if (compressedLeft_ == 0) {
        ended_ = true;
        *reason = "entry " + Quoted(name_) + ": the deflate data ends before its last block";
        return false;
      }
      if (!Fill(reason)) return false;
    }
    size_t used = 0;
    std::string damage;
    const RawInflater::Status status =
        inflater_.Inflate(input_.data() + inputAt_, inputLength_ - inputAt_, buffer, size, &used, got, &damage);
    inputAt_ += used;
    // Kept in a member because a call that needs input may also have produced bytes; those are
    // returned first and the refill waits for the next call.
    needInput_ = status == RawInflater::Status::kNeedInput;
    streamEnded_ = status == RawInflater::Status::kEnded;
    produced_ += *got;
    crc_ = ExtendCrc32(crc_, buffer, *got);
    // Stops as soon as the output passes the stated size, so an entry cannot go on inflating
    // without limit before Finish compares the totals.
    if (produced_ > expectedSize_) {
      ended_ = true;
      *reason = "entry " + Quoted(name_) + ": inflates to more than its size of " + std::to_string(expectedSize_);
      return false;
    }
    if (status == RawInflater::Status::kDamaged) {
      ended_ = true;
      *reason = "entry " + Quoted(name_) + ": " + damage;
      return false;
    }
    // With bytes in hand the end is checked at the next call.
    if (*got > 0) return true;
  }
}
