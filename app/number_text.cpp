/*
 * Checks the characters of a numeric option text first, so that strtoll, atoi and strcmp only meet
 * text of a known form.
 */
#include "app/number_text.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>

bool LooksLikeBase10Integer(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digitsStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // At least one digit, and nothing after the digits: "-" and "5 " both fail.
  return i > digitsStart && i == text.size();
}

std::optional<long long> ParseBase10Integer(const std::string& text) {
  if (!LooksLikeBase10Integer(text)) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would reject a
  // good value.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

bool IsRowLimitText(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  if (text.size() < 20) return true;
  // With 20 digits on both sides, text order is numeric order: a final 6 instead of 5 is refused.
  return std::strcmp(text.c_str(), "18446744073709551615") <= 0;
}

namespace {

// True when text is 1 to 3 plain ASCII digits with a value from 1 to high.
bool IsSmallCountText(const std::string& text, int high) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Three digits at most cannot overflow atoi; "007" gives 7, "000" fails the lower bound.
  const int value = std::atoi(text.c_str());
  return value >= 1 && value <= high;
}

}  // namespace

bool IsJobsText(const std::string& text) { return IsSmallCountText(text, 256); }

bool IsConnectionsText(const std::string& text) { return IsSmallCountText(text, 64); }
