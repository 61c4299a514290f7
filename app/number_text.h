// Reading of numeric option texts: what counts as a whole base-10 integer.
#pragma once

#include <optional>
#include <string>

// The value when the whole text is a base-10 integer (leading blanks and a
// sign allowed, as strtol reads it) that fits in a long long; otherwise none.
std::optional<long long> ParseBase10Integer(const std::string& text);

// True when the whole text has the form of a base-10 integer, whatever its size.
bool LooksLikeBase10Integer(const std::string& text);

// True when text is 1 to 20 ASCII digits with a value of at most 2^64 - 1.
bool IsRowLimitText(const std::string& text);

// True when text is a whole number of compression threads, 1 to 256, in
// plain ASCII digits.
bool IsJobsText(const std::string& text);

// True when text is a whole number of server connections, 1 to 64, in plain
// ASCII digits.
bool IsConnectionsText(const std::string& text);
