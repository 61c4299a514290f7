#include "text/sql_text.h"

#include <algorithm>

const char kScriptSessionSettings[] =
    "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
    "sql_mode=REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','')";

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

std::string EscapeStringLiteral(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // The server reads a backslash in a literal as an escape, so a table name
    // holding one would otherwise name another table in the insert lines.
    if (c == '\'' || c == '\\') escaped += c;
    escaped += c;
  }
  return escaped;
}

std::string QuoteStringLiteral(const std::string& text) { return "'" + EscapeStringLiteral(text) + "'"; }

bool IsPlainName(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}
