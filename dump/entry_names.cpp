#include "dump/entry_names.h"

std::string EncodeNameForPath(const std::string& name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string encoded;
  encoded.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '/': encoded += "%2F"; break;
      case '\\': encoded += "%5C"; break;
      case '%': encoded += "%25"; break;
      case '\0': encoded += "%00"; break;
      default: encoded += c;
    }
  }
  return encoded;
}

std::string TableScriptPath(const std::string& database, const std::string& table) {
  return EncodeNameForPath(database) + "/" + EncodeNameForPath(table) + ".sql";
}
