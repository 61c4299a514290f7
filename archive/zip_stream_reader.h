// Reads a zip archive from a stream (standard input) in one pass, from its
// local headers: each entry's end is found from its own data (a size in its
// header, or a deflate stream that ends itself, then its descriptor), and
// its bytes are checked against its CRC-32 and sizes as they arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/raw_inflater.h"
#include "archive/zip_reader.h"

// Used by one thread.
class ZipStreamReader {
 public:
  // Borrows fd, which it reads from its current position, and stop, whose
  // raising (by any thread) ends a wait for the stream within a fraction of
  // a second, as a read error.
  ZipStreamReader(int fd, const std::atomic<bool>& stop);
  ZipStreamReader(const ZipStreamReader&) = delete;
  ZipStreamReader& operator=(const ZipStreamReader&) = delete;

  enum class Next {
    kEntry,  // an entry's header was read: its bytes follow (Read)
    kEnd,    // the central directory and its end record were read whole
    kCut,    // the stream ends early or holds something else: reason says what and where
  };

  // Reads past what is left of the entry before (false then stays false),
  // then the next header. With kEntry, *entry is the header's (sizes may be
  // unknown until the entry's end).
  Next NextEntry(ZipEntryInfo* entry, std::string* reason);

  // Puts the open entry's next bytes (at most size) into buffer; *got is 0
  // once the entry has ended and its CRC-32 and sizes matched. False, with
  // the reason, when the stream ends inside the entry, its data is damaged
  // or its sums do not match; the entry is then done, and *resumable tells
  // whether the next entry can still be found (its end was known).
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason, bool* resumable);

  // Bytes of the stream consumed so far.
  uint64_t offset() const { return offset_; }
  // The archive comment, once NextEntry has returned kEnd.
  const std::string& comment() const { return comment_; }

 private:
  // Makes at least n bytes available in the buffer; false at the stream's end
  // (fewer are then there) or on a read error (error_ says).
  bool Want(size_t n);
  void Consume(size_t n);
  bool Finish(std::string* reason, bool* resumable);
  bool ReadDescriptor(std::string* reason, bool* resumable);
  bool ReadTail(std::string* reason);

  int fd_;
  const std::atomic<bool>& stop_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // first unconsumed byte in buffer_
  size_t end_ = 0;    // one past the last byte read into buffer_
  bool eof_ = false;
  std::string error_;  // a read error's text
  uint64_t offset_ = 0;

  bool open_ = false;    // an entry's data is being read
  bool broken_ = false;  // the framing is lost: nothing more can be read
  ZipEntryInfo entry_;
  bool described_ = false;  // sums in a descriptor after the data
  bool zip64_ = false;      // the local header carries a Zip64 field
  uint64_t left_ = 0;       // known size: compressed bytes still to come
  uint64_t consumed_ = 0;   // compressed bytes read
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  RawInflater inflater_;
  bool needInput_ = false;     // the inflater has taken all it was offered
  bool inflateEnded_ = false;  // the entry's deflate stream has ended
  std::string comment_;
};
