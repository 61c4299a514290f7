/*
 * Walks the archive front to back over one buffer that Want fills and Consume empties. NextEntry
 * first drains the open entry through Read, then parses the next local header, or hands the rest
 * of the stream to ReadTail once a central directory or end record appears. Read passes an entry's
 * bytes on while it counts and sums them, and Finish compares those totals with the header or with
 * the descriptor that ReadDescriptor loads. Two flags steer the calls: open_ means an entry still
 * has data to give, and broken_ means the next header's position is lost.
 */
#include "archive/zip_stream_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "archive/entry_crc.h"
#include "archive/zip_format.h"

namespace {

using namespace zip;

constexpr size_t kBufferSize = 1 << 20;
// A central directory is some 80 bytes an entry; more than this is no
// directory of this tool's.
constexpr size_t kMaxTail = 512u << 20;

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

ZipStreamReader::ZipStreamReader(int fd, const std::atomic<bool>& stop)
    : fd_(fd), stop_(stop), buffer_(kBufferSize) {}

// May move or resize the buffer, so a pointer into it taken before a call is stale afterwards.
// Bytes already read stay usable after an error or the stream's end: a later request that fits in
// them still succeeds.
bool ZipStreamReader::Want(size_t n) {
  if (end_ - start_ >= n) return true;
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (n > buffer_.size()) buffer_.resize(n);
  // Unused bytes now start at 0, so end_ alone is their count. Each read asks for all the free
  // room, not just the missing bytes, which keeps the number of system calls low.
  while (end_ < n && !eof_) {
    pollfd wait{fd_, POLLIN, 0};
    if (stop_.load()) {
      error_ = "stopped";
      eof_ = true;
      break;
    }
    // The wait is capped at 200 ms so that the loop comes back to check stop_ even when the stream
    // stays silent.
    if (::poll(&wait, 1, 200) == 0) continue;
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = std::strerror(errno);
      eof_ = true;
    } else if (got == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(got);
    }
  }
  return end_ - start_ >= n;
}

// The caller must have made n bytes available first, as nothing is checked here. start_ and
// offset_ move together, which keeps offset_ the stream position of the first unconsumed byte.
void ZipStreamReader::Consume(size_t n) {
  start_ += n;
  offset_ += n;
}

ZipStreamReader::Next ZipStreamReader::NextEntry(ZipEntryInfo* entry, std::string* reason) {
  // The caller may leave an entry half read. The rest is run through Read and thrown away, because
  // for an entry with a descriptor only inflating finds its end. A bad CRC here is ignored as long
  // as the next header can be reached.
  if (open_) {
    std::vector<char> scratch(64 * 1024);
    size_t got = 0;
    bool resumable = true;
    std::string ignored;
    do {
      if (!Read(scratch.data(), scratch.size(), &got, &ignored, &resumable)) {
        if (!resumable) broken_ = true;
        break;
      }
    } while (got > 0);
  }
  if (broken_) {
    *reason = "the entry before byte " + std::to_string(offset_) + " cannot be read to its end";
    return Next::kCut;
  }
  const std::string at = " at byte " + std::to_string(offset_);
  if (!Want(4)) {
    *reason = !error_.empty()            ? "read error" + at + ": " + error_
              : end_ == start_           ? "the stream ends" + at + ", after the last complete entry"
                                         : "the stream ends inside a header" + at;
    broken_ = true;
    return Next::kCut;
  }
  const uint32_t magic = static_cast<uint32_t>(Get(buffer_.data() + start_, 4));
  // No entry follows these records. An archive without entries may begin directly with an end
  // record. broken_ is set before the tail is read, so any later call returns kCut.
  if (magic == kCentralMagic || magic == kZip64EndMagic || magic == kEndMagic) {
    broken_ = true;
    return ReadTail(reason) ? Next::kEnd : Next::kCut;
  }
  if (magic != kLocalMagic) {
    *reason = "no local header" + at;
    broken_ = true;
    return Next::kCut;
  }
  // The first Want must succeed before the name length at 26 and the extra length at 28 may be
  // read; the second then asks for the header with both parts.
  if (!Want(kLocalFixed) ||
      !Want(kLocalFixed + Get(buffer_.data() + start_ + 26, 2) + Get(buffer_.data() + start_ + 28, 2))) {
    *reason = "the stream ends inside a local header" + at;
    broken_ = true;
    return Next::kCut;
  }
  // Taken only after the last Want of this header, and last used before Consume.
  const char* h = buffer_.data() + start_;
  const size_t nameLength = Get(h + 26, 2);
  const size_t extraLength = Get(h + 28, 2);
  entry_ = ZipEntryInfo();
  entry_.headerOffset = offset_;
  entry_.flags = static_cast<uint16_t>(Get(h + 6, 2));
  entry_.method = static_cast<uint16_t>(Get(h + 8, 2));
  entry_.crc = static_cast<uint32_t>(Get(h + 14, 4));
  entry_.compressedSize = Get(h + 18, 4);
  entry_.size = Get(h + 22, 4);
  entry_.name.assign(h + kLocalFixed, nameLength);
  zip64_ = false;
  const char* extra = h + kLocalFixed + nameLength;
  for (size_t x = 0; x + 4 <= extraLength;) {
    const size_t length = Get(extra + x + 2, 2);
    if (x + 4 + length > extraLength) break;
    if (Get(extra + x, 2) == kZip64ExtraId) {
      zip64_ = true;
      size_t next = x + 4;
      // The Zip64 field holds 8-byte values only for sizes whose 32-bit field is all ones,
      // uncompressed size first. With size 0xFFFFFFFF and compressedSize 1000, the first 8 bytes
      // go to size and compressedSize stays 1000.
      for (uint64_t* field : {&entry_.size, &entry_.compressedSize}) {
        if (*field != 0xFFFFFFFFu || next + 8 > x + 4 + length) continue;
        *field = Get(extra + next, 8);
        next += 8;
      }
    }
    x += 4 + length;
  }
  described_ = (entry_.flags & kFlagDescriptor) != 0;
  Consume(kLocalFixed + nameLength + extraLength);
  // With a descriptor the compressed size is not known yet, so left_ stays 0 and must not be used
  // as a limit; the inflater finds the end instead.
  left_ = described_ ? 0 : entry_.compressedSize;
  consumed_ = 0;
  produced_ = 0;
  crc_ = 0;
  open_ = true;
  needInput_ = false;
  inflateEnded_ = false;
  if (entry_.method == 8) inflater_.Reset();
  *entry = entry_;
  return Next::kEntry;
}

// Collects everything up to the stream's end, then checks that the records follow one another
// without a gap: directory entries, optional Zip64 end record and locator, end record, comment.
// The directory's contents are not compared with the entries already read.
bool ZipStreamReader::ReadTail(std::string* reason) {
  std::string tail;
  while (Want(1)) {
    tail.append(buffer_.data() + start_, end_ - start_);
    Consume(end_ - start_);
    if (tail.size() > kMaxTail) {
      *reason = "the central directory is larger than any this tool writes";
      return false;
    }
  }
  if (!error_.empty()) {
    *reason = "read error at byte " + std::to_string(offset_) + ": " + error_;
    return false;
  }
  const char* t = tail.data();
  // Stream offset of the tail's first byte, so start + at turns a position in the tail into one in
  // the archive for the reasons.
  const uint64_t start = offset_ - tail.size();
  const std::string cut = "the stream ends inside the central directory (byte " + std::to_string(offset_) + ")";
  size_t at = 0;
  while (at + 4 <= tail.size() && Get(t + at, 4) == kCentralMagic) {
    if (at + kCentralFixed > tail.size()) break;
    // Name, extra field and comment follow the fixed part. Lengths of 5, 0 and 0 move at by
    // kCentralFixed + 5. A length reaching past the tail ends the loop, and the end record check
    // below then fails.
    at += kCentralFixed + Get(t + at + 28, 2) + Get(t + at + 30, 2) + Get(t + at + 32, 2);
  }
  if (at + 4 <= tail.size() && Get(t + at, 4) == kZip64EndMagic) {
    if (at + 12 > tail.size()) {
      *reason = cut;
      return false;
    }
    // The record's own size field leaves out the 12 bytes of signature and size field before it,
    // hence the addition.
    at += 12 + Get(t + at + 4, 8);
    if (at + 20 > tail.size() || Get(t + at, 4) != kZip64LocatorMagic) {
      *reason = cut;
      return false;
    }
    at += 20;
  }
  // The end record is 22 bytes plus its comment. Too few bytes left means a cut stream; enough
  // bytes with another signature means damage.
  if (at + 22 > tail.size() || Get(t + at, 4) != kEndMagic || at + 22 + Get(t + at + 20, 2) > tail.size()) {
    *reason = at + 4 <= tail.size() && Get(t + at, 4) != kEndMagic && at + 22 <= tail.size()
                  ? "damaged central directory at byte " + std::to_string(start + at)
                  : cut;
    return false;
  }
  comment_.assign(t + at + 22, Get(t + at + 20, 2));
  if (at + 22 + comment_.size() != tail.size()) {
    *reason = "bytes after the end of the archive (byte " + std::to_string(start + at + 22 + comment_.size()) + ")";
    return false;
  }
  return true;
}

bool ZipStreamReader::Read(char* buffer, size_t size, size_t* got, std::string* reason, bool* resumable) {
  *got = 0;
  *resumable = true;
  // A finished or failed entry is closed, so reading on gives success with *got 0. The caller must
  // therefore act on the first false, which is not repeated.
  if (!open_) return true;
  const std::string prefix = "entry " + Quoted(entry_.name) + ": ";
  const auto fail = [&](const std::string& text, bool canResume) {
    open_ = false;
    *resumable = canResume;
    if (!canResume) broken_ = true;
    *reason = prefix + text;
    return false;
  };
  const auto skipRest = [&](const std::string& text) {
    // The end is known: the next entry can still be found.
    while (left_ > 0 && Want(1)) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, end_ - start_));
      Consume(n);
      left_ -= n;
    }
    return fail(text, left_ == 0);
  };
  const std::string cutText = "the stream ends inside the entry (byte " + std::to_string(offset_) + ")";
  if (entry_.flags & kFlagEncrypted) return described_ ? fail("encrypted", false) : skipRest("encrypted");
  if (entry_.method == 0) {
    if (described_) return fail("stored with its sizes after its data; its end cannot be found in a stream", false);
    if (left_ == 0) return Finish(reason, resumable);
    if (!Want(1)) return fail(cutText, false);
    // Bounded by the entry, the caller's buffer and what is buffered: 5000, 4096 and 9000 give
    // 4096. size must not be 0, since a *got of 0 means the entry's end.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({left_, uint64_t{size}, uint64_t{end_ - start_}}));
    std::memcpy(buffer, buffer_.data() + start_, n);
    Consume(n);
    left_ -= n;
    consumed_ += n;
    produced_ += n;
    crc_ = ExtendCrc32(crc_, buffer, n);
    *got = n;
    return true;
  }
  if (entry_.method != 8) {
    const std::string text = "compression method " + std::to_string(entry_.method) + " is not supported";
    return described_ ? fail(text, false) : skipRest(text);
  }
  // The inflater can take input without giving output yet. Looping until there is some keeps *got
  // 0 reserved for the end.
  while (*got == 0) {
    if (inflateEnded_) return Finish(reason, resumable);
    if (needInput_) {
      // With the header's size the whole rest of the entry was offered: the
      // stream is cut short inside it.
      if (!described_ && end_ - start_ >= left_) {
        Consume(static_cast<size_t>(left_));
        left_ = 0;
        return Finish(reason, resumable);
      }
      // Asks for one byte more than is buffered, which forces a read of new data; the inflater has
      // already seen the rest.
      if (!Want(end_ - start_ + 1)) return fail(cutText, false);
    }
    size_t available = end_ - start_;
    // The buffer may already hold the next entry's header. With 5000 bytes buffered and left_ at
    // 300, only 300 are offered.
    if (!described_) available = static_cast<size_t>(std::min<uint64_t>(available, left_));
    size_t used = 0;
    std::string damage;
    const RawInflater::Status status =
        inflater_.Inflate(buffer_.data() + start_, available, buffer, size, &used, got, &damage);
    // Only what the inflater used is consumed, so bytes after the end of the deflate stream, such
    // as the descriptor, stay in the buffer.
    Consume(used);
    consumed_ += used;
    if (!described_) left_ -= used;
    needInput_ = status == RawInflater::Status::kNeedInput;
    inflateEnded_ = status == RawInflater::Status::kEnded;
    produced_ += *got;
    crc_ = ExtendCrc32(crc_, buffer, *got);
    // Stops output beyond the header's size at once instead of at the end. With a descriptor the
    // size is still unknown here, and Finish compares it later.
    if (!described_ && produced_ > entry_.size) return skipRest("inflates to more than its size");
    if (status == RawInflater::Status::kDamaged) return described_ ? fail(damage, false) : skipRest(damage);
  }
  return true;
}

bool ZipStreamReader::Finish(std::string* reason, bool* resumable) {
  open_ = false;
  *resumable = true;
  const std::string prefix = "entry " + Quoted(entry_.name) + ": ";
  // Reached only when a known compressed size ran out first. Read has consumed those bytes
  // already, so the next entry can still be found.
  if (entry_.method == 8 && !inflateEnded_) {
    *reason = prefix + "the deflate data ends before its last block";
    return false;
  }
  // Must come before the comparisons below, as it replaces the header's CRC and sizes in entry_.
  // The copy NextEntry gave the caller keeps the header's values.
  if (described_ && !ReadDescriptor(reason, resumable)) return false;
  if (!described_ && left_ != 0) {
    // The deflate stream ended early, but the header says where the data stops; skipping to there
    // lets the next entry be read.
    while (left_ > 0 && Want(1)) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, end_ - start_));
      Consume(n);
      left_ -= n;
    }
    *resumable = left_ == 0;
    if (!*resumable) broken_ = true;
    *reason = prefix + "the deflate data ends before the entry's compressed size";
    return false;
  }
  if (produced_ != entry_.size) {
    *reason = prefix + "holds " + std::to_string(produced_) + " bytes, the archive says " + std::to_string(entry_.size);
    return false;
  }
  if (crc_ != entry_.crc) {
    char text[80];
    std::snprintf(text, sizeof text, "CRC-32 is %08x, the archive says %08x", crc_, entry_.crc);
    *reason = prefix + text;
    return false;
  }
  return true;
}

bool ZipStreamReader::ReadDescriptor(std::string* reason, bool* resumable) {
  const std::string prefix = "entry " + Quoted(entry_.name) + ": ";
  // The signature is optional; a CRC-32 equal to it is not told apart.
  if (Want(4) && Get(buffer_.data() + start_, 4) == kDescriptorMagic) Consume(4);
  // A 4-byte CRC and two sizes, of 8 bytes each when the local header had a Zip64 field (4 + 8 + 8
  // = 20), otherwise of 4 (4 + 4 + 4 = 12).
  const size_t length = zip64_ ? 20 : 12;
  if (!Want(length)) {
    *resumable = false;
    broken_ = true;
    *reason = prefix + "the stream ends inside its data descriptor (byte " + std::to_string(offset_) + ")";
    return false;
  }
  const char* d = buffer_.data() + start_;
  entry_.crc = static_cast<uint32_t>(Get(d, 4));
  entry_.compressedSize = zip64_ ? Get(d + 4, 8) : Get(d + 4, 4);
  entry_.size = zip64_ ? Get(d + 12, 8) : Get(d + 8, 4);
  Consume(length);
  // The descriptor is consumed by now, so a mismatch fails this entry but leaves the stream at the
  // next header.
  if (entry_.compressedSize != consumed_) {
    *reason = prefix + "holds " + std::to_string(consumed_) + " compressed bytes, its descriptor says " +
              std::to_string(entry_.compressedSize);
    return false;
  }
  return true;
}
