// The patterns that leave databases or tables out of a run: DB or DB.TABLE,
// matched against names byte by byte, never by character.
#pragma once

#include <string>

// One pattern as given. In each part "*" matches any bytes (none too), "?"
// exactly one byte, and "\" takes the next byte as it is, so a name holding
// ".", "*", "?" or "\" can be named.
struct NamePattern {
  std::string text;      // as given, for messages
  std::string database;  // the part before the first "." not taken by "\", escapes kept
  bool hasTable = false;
  std::string table;  // the part after that ".", escapes kept; only when hasTable
};

// Splits text into its parts. False when text is empty or ends in a "\"
// that takes no byte.
bool ParseNamePattern(const std::string& text, NamePattern* pattern);

// True when the whole of name matches part (one part of a pattern, escapes
// kept).
bool MatchesNamePart(const std::string& part, const std::string& name);

// True when pattern has no table part and matches database.
bool MatchesDatabase(const NamePattern& pattern, const std::string& database);

// True when pattern has a table part and matches database and table.
bool MatchesTable(const NamePattern& pattern, const std::string& database, const std::string& table);
