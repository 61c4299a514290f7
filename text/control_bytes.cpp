/*
 * Copies text byte by byte; backslashes and bytes from 0x80 up pass unchanged, so UTF-8 survives
 * but the escaping cannot be reversed.
 */
#include "text/control_bytes.h"

std::string EscapeControlBytes(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (!IsControlByte(byte)) {
      escaped += c;
      continue;
    }
    escaped += "\\x";
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0xF];
  }
  return escaped;
}
