// The bytes of a zip stream written in one pass, made into an archive that
// streaming readers can follow: the zip stream (which sees it cannot seek)
// writes each entry larger than its latency with unknown sizes and a
// 12-byte descriptor of 32-bit sizes without a signature, which contradicts
// the Zip64 field of its own local header. This stream puts the standard
// descriptor in its place (signature, CRC-32, 8-byte sizes) and writes the
// central directory and end records again with the offsets that result.
// Everything else passes through unchanged, so the archive is the one a
// seekable file would hold but for the local headers' sums, the
// descriptors and the offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/stream.h>

#include "output/archive_sink.h"

// Used by the thread that writes the zip stream over it.
class OnePassZipStream : public wxOutputStream {
 public:
  // Borrows sink. onFailure is called once, with the sink's reason, when the
  // sink refuses bytes; the stream then takes nothing more.
  OnePassZipStream(ArchiveSink& sink, std::function<void(const std::string&)> onFailure);

  bool IsSeekable() const override { return false; }

  // Tells that the zip stream has closed its entry (CloseEntry), whose
  // uncompressed size was size: the last 12 bytes written were its
  // descriptor when its local header announced one.
  void EntryClosed(uint64_t size);

  // Writes the central directory and end records, rebuilt, to the sink
  // after the zip stream's Close. False when the zip stream's bytes were not
  // a whole archive or the sink refused them.
  bool Finish();

  // The sink's reason for a failed write, or what was wrong with the zip
  // stream's bytes; empty when nothing failed.
  const std::string& FailureReason() const { return reason_; }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(emitted_); }

 private:
  enum class State { kRecord, kLocalHeader, kKnownData, kDescribedData, kTail };
  void Emit(const char* bytes, size_t size);
  bool FlushOut();
  void TakeLocalHeader();
  void Malformed(const std::string& what);

  ArchiveSink& sink_;
  std::function<void(const std::string&)> onFailure_;
  State state_ = State::kRecord;
  std::string header_;       // the record being gathered (kRecord, kLocalHeader)
  uint64_t dataLeft_ = 0;    // kKnownData: bytes of the entry still to come
  uint64_t dataSize_ = 0;    // kDescribedData: bytes of the entry passed on
  std::string held_;         // kDescribedData: the last bytes, which may be the descriptor
  std::vector<uint64_t> offsets_;  // of each local header, in this stream
  std::string tail_;         // what the zip stream wrote from the central directory on
  std::string out_;          // bytes not handed to the sink yet
  uint64_t emitted_ = 0;
  bool failed_ = false;
  std::string reason_;
};

// Rebuilds a zip stream's central directory and end records (tail, from the
// first central header to the end) for local headers at offsets, the
// directory itself starting at cdOffset. False, with the reason, when tail
// is not such a directory with one record per offset.
bool RebuildZipTail(const std::string& tail, const std::vector<uint64_t>& offsets, uint64_t cdOffset,
                    std::string* rebuilt, std::string* reason);
