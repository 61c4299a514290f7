/*
 * Makes the archive's path in two steps: a pattern is picked from the options, then its
 * placeholders are filled from one set of values, with the start time formatted once for both
 * spellings of the date.
 */
#include "archive/archive_naming.h"

#include <vector>

#include <wx/utils.h>

#include "text/wx_bytes.h"

std::string ChooseArchivePattern(const std::string& outputDir, const std::optional<std::string>& name,
                                 const std::string& database) {
  if (name) return outputDir + "/" + *name + ".zip";
  return outputDir + (database.empty() ? "/%dt%.zip" : "/%dt%_%db%.zip");
}

std::string FormatLocalTime(const std::string& format, std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  // The extra character tells an empty result from a buffer that is too small.
  const std::string marked = format + "#";
  std::vector<char> buffer(marked.size() * 4 + 64);
  for (;;) {
    const size_t length = std::strftime(buffer.data(), buffer.size(), marked.c_str(), &local);
    // The length counts the marker, which is cut off here: an empty format yields "#", length 1,
    // and so an empty string.
    if (length > 0) return std::string(buffer.data(), length - 1);
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  std::string result;
  size_t start = 0;
  for (size_t found; (found = text->find(from, start)) != std::string::npos; start = found + from.size()) {
    result.append(*text, start, found - start);
    result += to;
  }
  result.append(*text, start, std::string::npos);
  *text = std::move(result);
}

}  // namespace

std::string ComposeArchivePath(const std::string& pattern, const PlaceholderValues& values) {
  if (pattern.empty()) return "";
  std::string path = pattern;
  // Each pass works on the result of the ones before, so a value can bring in a placeholder for a
  // later pass: a user %db% with the database shop ends up as shop.
  ReplaceAll(&path, "%USER%", values.user);
  ReplaceAll(&path, "%user%", values.user);
  ReplaceAll(&path, "%HOST%", values.host);
  ReplaceAll(&path, "%host%", values.host);
  ReplaceAll(&path, "%DB%", values.database);
  ReplaceAll(&path, "%db%", values.database);
  const std::string stamp = FormatLocalTime(values.dateTimeFormat, values.startTime);
  ReplaceAll(&path, "%DT%", stamp);
  ReplaceAll(&path, "%dt%", stamp);
  return path;
}

std::string MachineHostName() { return WxToUtf8(wxGetFullHostName()); }
