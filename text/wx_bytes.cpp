/*
 * Converts between byte strings and wxString by two mappings that must not be mixed: bytes C3 A9
 * become two characters through BytesToWx but one through Utf8BytesToWx.
 */
#include "text/wx_bytes.h"

#include <cstdio>

#include "text/utf8.h"

wxString BytesToWx(const std::string& bytes) {
  return wxString::From8BitData(bytes.data(), bytes.size());
}

std::string WxToBytes(const wxString& text) {
  const wxCharBuffer buffer = text.To8BitData();
  return std::string(buffer.data(), buffer.length());
}

std::string WxToUtf8(const wxString& text) {
  const wxScopedCharBuffer buffer = text.utf8_str();
  return std::string(buffer.data(), buffer.length());
}

std::string EscapeInvalidUtf8(const std::string& bytes) {
  std::string result;
  result.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = Utf8SequenceLength(bytes, i);
    if (length == 0) {
      char escaped[4];
      // Without the cast, a signed char C3 would widen to FFFFFFC3 and be cut to "%FF" by the
      // four-byte buffer.
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(bytes[i]));
      result += escaped;
      // Skips one byte only, so valid text right after it survives: C3 41 gives "%C3A".
      ++i;
    } else {
      // A literal "%" passes through here unescaped, so the result cannot be decoded
      // unambiguously.
      result.append(bytes, i, length);
      i += length;
    }
  }
  return result;
}

wxString Utf8BytesToWx(const std::string& bytes) {
  // FromUTF8 returns an empty string for invalid input, which would lose the whole text.
  const std::string valid = EscapeInvalidUtf8(bytes);
  return wxString::FromUTF8(valid.data(), valid.size());
}
