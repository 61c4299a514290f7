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
  return i > digitsStart && i == text.size();
}

std::optional<long long> ParseBase10Integer(const std::string& text) {
  if (!LooksLikeBase10Integer(text)) return std::nullopt;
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
  return std::strcmp(text.c_str(), "18446744073709551615") <= 0;
}

namespace {

// text is plain ASCII digits (no sign, no blanks) with a value from low to high.
bool IsPlainNumberIn(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const int value = std::atoi(text.c_str());
  return value >= low && value <= high;
}

}  // namespace

bool IsJobsText(const std::string& text) { return IsPlainNumberIn(text, 1, 256); }

bool IsConnectionsText(const std::string& text) { return IsPlainNumberIn(text, 1, 64); }
