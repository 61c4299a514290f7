// Where one table's script goes: an archive entry, whose lines end in CR LF,
// or a plain file, whose lines end in LF. Both write the same bytes otherwise.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <wx/stream.h>

class ScriptOutput {
 public:
  enum class Kind { kArchiveEntry, kPlainFile };

  // Borrows stream for the output's lifetime; bytes are gathered and handed
  // over in large writes so the stream (and its compressor) is not called per field.
  ScriptOutput(wxOutputStream& stream, Kind kind);
  ScriptOutput(const ScriptOutput&) = delete;
  ScriptOutput& operator=(const ScriptOutput&) = delete;
  ~ScriptOutput();

  void WriteText(const std::string& text) { Append(text.data(), text.size()); }
  void WriteField(const char* bytes, size_t length) { Append(bytes, length); }
  void EndLine() { Append(lineEnd_, lineEndLength_); }

  // Hands every gathered byte to the stream. False once any write to the
  // stream has failed.
  bool Flush();

 private:
  void Append(const char* bytes, size_t length) {
    if (length <= buffer_.size() - used_) {
      if (length) std::memcpy(buffer_.data() + used_, bytes, length);
      used_ += length;
    } else {
      AppendSlow(bytes, length);
    }
  }
  void AppendSlow(const char* bytes, size_t length);
  void WriteToStream(const char* bytes, size_t length);

  wxOutputStream& stream_;
  const char* lineEnd_;
  size_t lineEndLength_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  bool failed_ = false;
};
