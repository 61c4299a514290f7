/*
 * Gathers appended bytes in one buffer and passes them to the stream in order. The first short or
 * failed write sets failed_ for good: later bytes are dropped silently, and Flush reports it.
 */
#include "dump/script_output.h"

namespace {
constexpr size_t kBufferSize = 256 * 1024;
}

ScriptOutput::ScriptOutput(wxOutputStream& stream, Kind kind)
    : stream_(stream),
      lineEnd_(kind == Kind::kArchiveEntry ? "\r\n" : "\n"),
      lineEndLength_(kind == Kind::kArchiveEntry ? 2 : 1),
      buffer_(kBufferSize) {}

ScriptOutput::~ScriptOutput() { Flush(); }

void ScriptOutput::WriteToStream(const char* bytes, size_t length) {
  if (failed_ || length == 0) return;
  stream_.Write(bytes, length);
  if (stream_.LastWrite() != length || !stream_.IsOk()) failed_ = true;
}

void ScriptOutput::AppendSlow(const char* bytes, size_t length) {
  WriteToStream(buffer_.data(), used_);
  used_ = 0;
  // A piece of 256 KiB or more skips the buffer, which was emptied first to keep the order.
  if (length >= buffer_.size()) {
    WriteToStream(bytes, length);
  } else {
    std::memcpy(buffer_.data(), bytes, length);
    used_ = length;
  }
}

bool ScriptOutput::Flush() {
  WriteToStream(buffer_.data(), used_);
  used_ = 0;
  return !failed_;
}
