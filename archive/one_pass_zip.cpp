/*
 * Turns the bytes of a zip stream into an archive while they pass, without ever seeking back.
 * Writes run through a state machine that passes local headers and entry data on through a buffer,
 * noting where each header starts, and holds back what comes from the central directory on.
 * EntryClosed swaps an entry's short descriptor for a longer one, so later positions shift, and
 * Finish rebuilds the held directory with the noted offsets. The order matters: EntryClosed comes
 * after the zip stream closes an entry and before it writes anything more, Finish after the zip
 * stream's Close. The first failure sticks, and no later write is taken.
 */
#include "archive/one_pass_zip.h"

#include <algorithm>

#include "archive/zip_format.h"

namespace {

using namespace zip;

constexpr size_t kWxDescriptor = 12;  // CRC-32 and two 32-bit sizes
// Enough that the sink sees few, large writes; the zip stream writes
// headers a field at a time.
constexpr size_t kOutBuffer = 256 * 1024;

// Does not check bounds: callers make sure that at + width lies within bytes.
uint64_t Get(const std::string& bytes, size_t at, int width) { return zip::Get(bytes.data() + at, width); }

// Overwrites in place, lowest byte first: 0x0304 at width 2 becomes 04 03. The string must already
// reach at + width.
void Put(std::string* bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

void Append(std::string* bytes, uint64_t value, int width) {
  bytes->append(static_cast<size_t>(width), '\0');
  Put(bytes, bytes->size() - width, value, width);
}

// The Zip64 field's data within extra, or npos; *length gets its length.
size_t FindZip64Field(const std::string& extra, size_t* length) {
  size_t at = 0;
  // Each field is a 2-byte id, a 2-byte length and its data. A field that claims more than extra
  // holds ends the search as if nothing were found.
  while (at + 4 <= extra.size()) {
    const size_t size = Get(extra, at + 2, 2);
    if (at + 4 + size > extra.size()) break;
    if (Get(extra, at, 2) == kZip64ExtraId) {
      *length = size;
      return at + 4;
    }
    at += 4 + size;
  }
  return std::string::npos;
}

// One central header rebuilt for its local header at offset.
bool RebuildCentral(const std::string& record, size_t nameLength, size_t extraLength, uint64_t offset,
                    std::string* out, std::string* reason) {
  std::string rebuilt = record;
  const uint32_t compressed32 = static_cast<uint32_t>(Get(record, 20, 4));
  const uint32_t size32 = static_cast<uint32_t>(Get(record, 24, 4));
  const uint32_t offset32 = static_cast<uint32_t>(Get(record, 42, 4));
  const std::string extra = record.substr(kCentralFixed + nameLength, extraLength);
  size_t fieldLength = 0;
  const size_t field = FindZip64Field(extra, &fieldLength);
  // The Zip64 field holds, in this order, only the values whose 32-bit field is escaped.
  const size_t offsetSlot = (size32 == kEscape32 ? 8 : 0) + (compressed32 == kEscape32 ? 8 : 0);
  // The slot is 0, 8 or 16, for none, one or both sizes escaped. An escaped offset stays in its
  // Zip64 field even when the new one would fit 32 bits, so the record keeps its length.
  if (offset32 == kEscape32) {
    if (field == std::string::npos || offsetSlot + 8 > fieldLength) {
      *reason = "central header without its Zip64 offset";
      return false;
    }
    Put(&rebuilt, kCentralFixed + nameLength + field + offsetSlot, offset, 8);
  } else if (offset < kEscape32) {
    Put(&rebuilt, 42, offset, 4);
  } else {
    // The descriptors moved the header past 4 GiB: the offset needs a Zip64 field.
    std::string values = field == std::string::npos ? std::string() : extra.substr(field, std::min(offsetSlot, fieldLength));
    // A size is escaped but the field is too short to hold it, so there is nothing to copy in
    // front of the offset.
    if (values.size() != offsetSlot) {
      *reason = "central header without its Zip64 sizes";
      return false;
    }
    Append(&values, offset, 8);
    std::string newExtra;
    Append(&newExtra, kZip64ExtraId, 2);
    Append(&newExtra, values.size(), 2);
    newExtra += values;
    // The new Zip64 field goes first and the old one is cut out, with the 4 bytes of id and length
    // that stand before field; the other extra fields follow in their order.
    if (field != std::string::npos) {
      newExtra += extra.substr(0, field - 4);
      newExtra += extra.substr(field + fieldLength);
    } else {
      newExtra += extra;
    }
    // The header stores the extra length in 16 bits.
    if (newExtra.size() > 0xFFFF) {
      *reason = "central header extra field too long";
      return false;
    }
    rebuilt = record.substr(0, kCentralFixed + nameLength) + newExtra +
              record.substr(kCentralFixed + nameLength + extraLength);
    Put(&rebuilt, 30, newExtra.size(), 2);
    // The escape sends readers to the Zip64 field for the offset.
    Put(&rebuilt, 42, kEscape32, 4);
  }
  *out += rebuilt;
  return true;
}

// A 32-bit (or 16-bit) end-record field: an escape stays one, a value is
// replaced, escaped when it no longer fits.
void PatchEndField(std::string* record, size_t at, int width, uint64_t value) {
  const uint64_t escape = width == 4 ? kEscape32 : 0xFFFF;
  // An escaped field sends readers to the Zip64 end record, which carries the new value. Otherwise
  // 70000 entries in a 2-byte field are written as 0xFFFF.
  if (Get(*record, at, width) == escape) return;
  Put(record, at, std::min(value, escape), width);
}

}  // namespace

bool RebuildZipTail(const std::string& tail, const std::vector<uint64_t>& offsets, uint64_t cdOffset,
                    std::string* rebuilt, std::string* reason) {
  rebuilt->clear();
  size_t at = 0;
  size_t index = 0;
  while (at + 4 <= tail.size() && Get(tail, at, 4) == kCentralMagic) {
    // A header cut short leaves at on its magic, so the entry count or the end record check below
    // refuses the tail.
    if (at + kCentralFixed > tail.size()) break;
    const size_t nameLength = Get(tail, at + 28, 2);
    const size_t extraLength = Get(tail, at + 30, 2);
    const size_t length = kCentralFixed + nameLength + extraLength + Get(tail, at + 32, 2);
    // Also keeps offsets[index] below within range when the directory has more records than there
    // were local headers.
    if (at + length > tail.size() || index == offsets.size()) {
      *reason = "central directory does not match the entries";
      return false;
    }
    if (!RebuildCentral(tail.substr(at, length), nameLength, extraLength, offsets[index], rebuilt, reason)) {
      return false;
    }
    at += length;
    ++index;
  }
  if (index != offsets.size()) {
    *reason = "central directory does not match the entries";
    return false;
  }
  // Taken while rebuilt holds nothing but central headers; the end records appended below do not
  // count towards it.
  const uint64_t cdSize = rebuilt->size();
  const uint64_t entries = offsets.size();
  const bool needZip64 = entries >= 0xFFFF || cdSize >= kEscape32 || cdOffset >= kEscape32;
  const uint64_t zip64EndOffset = cdOffset + cdSize;

  std::string zip64End;
  if (at + 12 <= tail.size() && Get(tail, at, 4) == kZip64EndMagic) {
    // The stored length leaves out the 12 bytes of magic and length. At least 56 in all are
    // needed, because the last value patched below ends at 48 + 8.
    const uint64_t length = 12 + Get(tail, at + 4, 8);
    if (length < 56 || at + length > tail.size()) {
      *reason = "damaged Zip64 end record";
      return false;
    }
    zip64End = tail.substr(at, length);
    at += length;
    if (at + 20 > tail.size() || Get(tail, at, 4) != kZip64LocatorMagic) {
      *reason = "Zip64 end record without its locator";
      return false;
    }
    // The old locator is skipped, since it names the old position; a new one is written below.
    at += 20;
  } else if (needZip64) {
    zip64End.clear();
    Append(&zip64End, kZip64EndMagic, 4);
    Append(&zip64End, 44, 8);
    Append(&zip64End, cdSize > 0 ? Get(*rebuilt, 4, 2) : 45, 2);  // made by, as the entries
    Append(&zip64End, 45, 2);
    Append(&zip64End, 0, 4);
    Append(&zip64End, 0, 4);
    // Room for the four 8-byte values put at 24 to 55; the fields above take up the first 24
    // bytes.
    zip64End.append(32, '\0');
  }
  if (!zip64End.empty()) {
    Put(&zip64End, 24, entries, 8);
    Put(&zip64End, 32, entries, 8);
    Put(&zip64End, 40, cdSize, 8);
    Put(&zip64End, 48, cdOffset, 8);
    *rebuilt += zip64End;
    Append(rebuilt, kZip64LocatorMagic, 4);
    Append(rebuilt, 0, 4);
    Append(rebuilt, zip64EndOffset, 8);
    Append(rebuilt, 1, 4);
  }
  // The end record and its comment, whose length is at 20, must reach exactly to the end of tail.
  if (at + 22 > tail.size() || Get(tail, at, 4) != kEndMagic || at + 22 + Get(tail, at + 20, 2) != tail.size()) {
    *reason = "damaged end of central directory record";
    return false;
  }
  std::string end = tail.substr(at);
  PatchEndField(&end, 8, 2, entries);
  PatchEndField(&end, 10, 2, entries);
  PatchEndField(&end, 12, 4, cdSize);
  PatchEndField(&end, 16, 4, cdOffset);
  *rebuilt += end;
  return true;
}

OnePassZipStream::OnePassZipStream(ArchiveSink& sink, std::function<void(const std::string&)> onFailure)
    : sink_(sink), onFailure_(std::move(onFailure)) {
  out_.reserve(kOutBuffer);
}

bool OnePassZipStream::FlushOut() {
  if (failed_) return false;
  if (out_.empty()) return true;
  if (!sink_.Write(out_.data(), out_.size())) {
    // Set before onFailure_ runs, so a write made from within it is already refused.
    failed_ = true;
    reason_ = sink_.FailureReason().empty() ? "write error" : sink_.FailureReason();
    m_lasterror = wxSTREAM_WRITE_ERROR;
    if (onFailure_) onFailure_(reason_);
    return false;
  }
  out_.clear();
  return true;
}

void OnePassZipStream::Emit(const char* bytes, size_t size) {
  // Counts bytes still in the buffer too, so emitted_ is the position in the archive whether or
  // not the sink has them yet.
  emitted_ += size;
  // Flushing first keeps the order: a block large enough to bypass the buffer finds it empty.
  if (out_.size() + size > kOutBuffer && !FlushOut()) return;
  if (size >= kOutBuffer) {
    // Large blocks of compressed data go straight through, not copied again.
    if (!sink_.Write(bytes, size)) {
      failed_ = true;
      reason_ = sink_.FailureReason().empty() ? "write error" : sink_.FailureReason();
      m_lasterror = wxSTREAM_WRITE_ERROR;
      if (onFailure_) onFailure_(reason_);
    }
    return;
  }
  out_.append(bytes, size);
}

// Keeps the first reason and does not call onFailure_, which is for bytes the sink refuses; the
// caller learns of it from the failed write or from Finish.
void OnePassZipStream::Malformed(const std::string& what) {
  if (failed_) return;
  failed_ = true;
  reason_ = what;
  m_lasterror = wxSTREAM_WRITE_ERROR;
}

void OnePassZipStream::TakeLocalHeader() {
  const uint16_t flags = static_cast<uint16_t>(Get(header_, 6, 2));
  // Before Emit, while emitted_ is still the header's own start.
  offsets_.push_back(emitted_);
  Emit(header_.data(), header_.size());
  // Flag bit 3 says that the sizes follow the data, so the end of the entry is known only from
  // EntryClosed.
  if (flags & 0x0008) {
    state_ = State::kDescribedData;
    dataSize_ = 0;
    held_.clear();
  } else {
    uint64_t compressed = Get(header_, 18, 4);
    if (compressed == kEscape32) {
      size_t length = 0;
      const std::string extra = header_.substr(kLocalFixed + Get(header_, 26, 2));
      const size_t field = FindZip64Field(extra, &length);
      // The uncompressed size comes first in the Zip64 field when it is escaped as well, which
      // puts the compressed one at 8.
      const size_t slot = Get(header_, 22, 4) == kEscape32 ? 8 : 0;
      if (field == std::string::npos || slot + 8 > length) {
        Malformed("local header without its Zip64 sizes");
        return;
      }
      compressed = Get(extra, field + slot, 8);
    }
    dataLeft_ = compressed;
    state_ = compressed == 0 ? State::kRecord : State::kKnownData;
  }
  // kRecord gathers the next magic in header_ and counts on finding it empty.
  header_.clear();
}

// The zip stream may split its writes anywhere, so each state takes what it can and keeps its
// progress in members. One call can pass through several records.
size_t OnePassZipStream::OnSysWrite(const void* buffer, size_t size) {
  const char* bytes = static_cast<const char*>(buffer);
  size_t left = size;
  while (left > 0 && !failed_) {
    switch (state_) {
      case State::kRecord: {
        const size_t take = std::min(left, 4 - header_.size());
        header_.append(bytes, take);
        bytes += take;
        left -= take;
        if (header_.size() < 4) break;
        const uint32_t magic = static_cast<uint32_t>(Get(header_, 0, 4));
        if (magic == kLocalMagic) {
          // header_ keeps the magic, and the rest of the local header is appended behind it.
          state_ = State::kLocalHeader;
        } else if (magic == kCentralMagic || magic == kZip64EndMagic || magic == kEndMagic) {
          // The magic belongs to the tail, which RebuildZipTail reads from its first record on.
          // From here everything is gathered until Finish.
          tail_ = header_;
          header_.clear();
          state_ = State::kTail;
        } else {
          Malformed("no zip record where one was due");
        }
        break;
      }
      case State::kLocalHeader: {
        size_t need = kLocalFixed;
        // The lengths of name and extra field can be read only once the fixed part is complete, so
        // a header is gathered in two steps.
        if (header_.size() >= kLocalFixed) need += Get(header_, 26, 2) + Get(header_, 28, 2);
        const size_t take = std::min(left, need - header_.size());
        header_.append(bytes, take);
        bytes += take;
        left -= take;
        // The fixed part has just been completed: go round again with the full need, or the header
        // would be taken without its name.
        if (header_.size() == kLocalFixed && Get(header_, 26, 2) + Get(header_, 28, 2) > 0) break;
        if (header_.size() == need) TakeLocalHeader();
        break;
      }
      case State::kKnownData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, dataLeft_));
        Emit(bytes, take);
        bytes += take;
        left -= take;
        dataLeft_ -= take;
        if (dataLeft_ == 0) state_ = State::kRecord;
        break;
      }
      case State::kDescribedData: {
        // The last 12 bytes are held back: they are the zip stream's
        // descriptor once it says the entry is closed.
        if (left >= kWxDescriptor) {
          Emit(held_.data(), held_.size());
          dataSize_ += held_.size();
          Emit(bytes, left - kWxDescriptor);
          dataSize_ += left - kWxDescriptor;
          held_.assign(bytes + left - kWxDescriptor, kWxDescriptor);
        } else {
          held_.append(bytes, left);
          if (held_.size() > kWxDescriptor) {
            const size_t excess = held_.size() - kWxDescriptor;
            Emit(held_.data(), excess);
            dataSize_ += excess;
            held_.erase(0, excess);
          }
        }
        left = 0;
        break;
      }
      case State::kTail:
        tail_.append(bytes, left);
        left = 0;
        break;
    }
  }
  return failed_ ? 0 : size;
}

// Does nothing for an entry whose size was in its local header. For the others it is the only way
// out of kDescribedData; without it the next header would pass as data.
void OnePassZipStream::EntryClosed(uint64_t size) {
  if (failed_ || state_ != State::kDescribedData) return;
  if (held_.size() != kWxDescriptor) {
    Malformed("entry closed without its descriptor");
    return;
  }
  std::string descriptor;
  Append(&descriptor, kDescriptorMagic, 4);
  // Only the CRC-32 is kept of the held bytes. The result is 4 + 4 + 8 + 8 = 24 bytes for 12, so
  // three such entries move the central directory by 36.
  descriptor += held_.substr(0, 4);
  // The local header carries a Zip64 field, so the sizes take 8 bytes each.
  Append(&descriptor, dataSize_, 8);
  Append(&descriptor, size, 8);
  held_.clear();
  Emit(descriptor.data(), descriptor.size());
  state_ = State::kRecord;
}

bool OnePassZipStream::Finish() {
  if (failed_) return false;
  if (state_ != State::kTail) {
    Malformed("the zip stream ended without its central directory");
    return false;
  }
  std::string rebuilt;
  // Nothing of the tail has been emitted, so emitted_ is where the central directory will start.
  if (!RebuildZipTail(tail_, offsets_, emitted_, &rebuilt, &reason_)) {
    failed_ = true;
    return false;
  }
  tail_.clear();
  Emit(rebuilt.data(), rebuilt.size());
  // Also false when Emit has already failed.
  return FlushOut();
}
