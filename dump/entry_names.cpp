/*
 * Both parts of the script path pass through the same byte-by-byte encoding, so its one "/" is the
 * separator added between them.
 */
#include "dump/entry_names.h"

#include "text/control_bytes.h"

std::string EncodeNameForPath(const std::string& name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string encoded;
  encoded.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '/': encoded += "%2F"; break;
      case '\\': encoded += "%5C"; break;
      // The escape sign is itself escaped, so two names cannot meet: "a/b" gives "a%2Fb", and a
      // name already spelled "a%2Fb" gives "a%252Fb".
      case '%': encoded += "%25"; break;
      default:
        if (IsControlByte(static_cast<unsigned char>(c))) {
          static const char kHex[] = "0123456789ABCDEF";
          encoded += '%';
          encoded += kHex[static_cast<unsigned char>(c) >> 4];
          encoded += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
          encoded += c;
        }
    }
  }
  return encoded;
}

std::string TableScriptPath(const std::string& database, const std::string& table) {
  return EncodeNameForPath(database) + "/" + EncodeNameForPath(table) + ".sql";
}
