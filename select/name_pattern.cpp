#include "select/name_pattern.h"

bool ParseNamePattern(const std::string& text, NamePattern* pattern) {
  if (text.empty()) return false;
  *pattern = NamePattern();
  pattern->text = text;
  std::string* part = &pattern->database;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size()) return false;
      *part += text.substr(i, 2);
      ++i;
    } else if (text[i] == '.' && !pattern->hasTable) {
      pattern->hasTable = true;
      part = &pattern->table;
    } else {
      *part += text[i];
    }
  }
  return true;
}

namespace {

// The length in the part of its element at i: 2 for an escape, else 1.
size_t ElementLength(const std::string& part, size_t i) { return part[i] == '\\' ? 2 : 1; }

// True when the element at i (not a "*") takes byte.
bool ElementMatches(const std::string& part, size_t i, char byte) {
  if (part[i] == '\\') return part[i + 1] == byte;
  return part[i] == '?' || part[i] == byte;
}

}  // namespace

bool MatchesNamePart(const std::string& part, const std::string& name) {
  // Greedy with one point of return: the last "*" seen takes one more byte
  // whenever what follows it fails, which is enough since a later "*"
  // can take whatever an earlier one would have.
  size_t p = 0;
  size_t n = 0;
  size_t starPart = std::string::npos;
  size_t starName = 0;
  while (n < name.size()) {
    if (p < part.size() && part[p] == '*') {
      starPart = ++p;
      starName = n;
    } else if (p < part.size() && ElementMatches(part, p, name[n])) {
      p += ElementLength(part, p);
      ++n;
    } else if (starPart != std::string::npos) {
      p = starPart;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < part.size() && part[p] == '*') ++p;
  return p == part.size();
}

bool MatchesDatabase(const NamePattern& pattern, const std::string& database) {
  return !pattern.hasTable && MatchesNamePart(pattern.database, database);
}

bool MatchesTable(const NamePattern& pattern, const std::string& database, const std::string& table) {
  return pattern.hasTable && MatchesNamePart(pattern.database, database) && MatchesNamePart(pattern.table, table);
}
