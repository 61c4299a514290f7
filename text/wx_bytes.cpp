#include "text/wx_bytes.h"

#include <cstdio>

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

namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 if invalid.
size_t Utf8SequenceLength(const std::string& bytes, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned min;
  unsigned codePoint;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2; min = 0x80; codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3; min = 0x800; codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4; min = 0x10000; codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  if (codePoint < min || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

}  // namespace

std::string EscapeInvalidUtf8(const std::string& bytes) {
  std::string result;
  result.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = Utf8SequenceLength(bytes, i);
    if (length == 0) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(bytes[i]));
      result += escaped;
      ++i;
    } else {
      result.append(bytes, i, length);
      i += length;
    }
  }
  return result;
}

wxString Utf8BytesToWx(const std::string& bytes) {
  const std::string valid = EscapeInvalidUtf8(bytes);
  return wxString::FromUTF8(valid.data(), valid.size());
}
