#include "app/defaults_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/secret_text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A piece of the file's text, [begin, end). The file may hold a password, so
// the reading copies nothing but the values it keeps.
struct Span {
  const char* begin;
  const char* end;
  bool empty() const { return begin == end; }
  std::string str() const { return std::string(begin, end); }
};

Span Trimmed(Span span) {
  while (span.begin < span.end && IsBlank(*span.begin)) ++span.begin;
  while (span.end > span.begin && IsBlank(span.end[-1])) --span.end;
  return span;
}

// The line up to a '#' that stands outside quotes, as the stock client cuts
// it: a backslash protects a quote inside quotes only.
Span WithoutEndComment(Span line) {
  char quote = 0;
  bool escaped = false;
  for (const char* p = line.begin; p < line.end; ++p) {
    if ((*p == '\'' || *p == '"') && !escaped) {
      if (!quote) {
        quote = *p;
      } else if (quote == *p) {
        quote = 0;
      }
    }
    if (!quote && *p == '#') return Span{line.begin, p};
    escaped = quote && *p == '\\' && !escaped;
  }
  return line;
}

// A value without its surrounding quotes, its escapes read.
std::string UnquotedValue(Span value) {
  if (value.end - value.begin > 1 && (*value.begin == '"' || *value.begin == '\'') &&
      value.end[-1] == *value.begin) {
    ++value.begin;
    --value.end;
  }
  std::string out;
  // Never grown afterwards: no copy of the value is left behind in freed memory.
  out.reserve(static_cast<size_t>(value.end - value.begin));
  for (const char* p = value.begin; p < value.end; ++p) {
    if (*p != '\\' || p + 1 == value.end) {
      out += *p;
      continue;
    }
    const char next = *++p;
    switch (next) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 's': out += ' '; break;
      case '"':
      case '\'':
      case '\\': out += next; break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

void ForgetValues(DefaultsGroup* group) {
  for (auto& entry : *group) {
    if (entry.second) ForgetSecret(&*entry.second);
  }
  group->clear();
}

}  // namespace

DefaultsFile::~DefaultsFile() {
  ForgetValues(&client);
  ForgetValues(&quorlin);
}

const std::optional<std::string>* DefaultsFile::Find(const std::string& key) const {
  auto own = quorlin.find(key);
  if (own != quorlin.end()) return &own->second;
  auto shared = client.find(key);
  return shared != client.end() ? &shared->second : nullptr;
}

bool ParseDefaultsText(const std::string& text, DefaultsFile* file, std::string* reason) {
  DefaultsFile parsed;
  DefaultsGroup* group = nullptr;
  bool inGroup = false;
  size_t lineNumber = 0;
  const char* const textEnd = text.data() + text.size();
  for (const char* start = text.data(); start < textEnd;) {
    const char* end = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(textEnd - start)));
    if (!end) end = textEnd;
    const Span line = Trimmed(Span{start, end});
    start = end + 1;
    ++lineNumber;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (line.empty() || *line.begin == '#' || *line.begin == ';') continue;
    if (*line.begin == '!') {
      *reason = where + "directives such as !include are not read";
      return false;
    }
    if (*line.begin == '[') {
      const char* close = std::find(line.begin, line.end, ']');
      if (close == line.end) {
        *reason = where + "a group name without ']'";
        return false;
      }
      // Blanks before the closing bracket only, as the stock client reads
      // it: "[ client ]" is another group.
      Span name{line.begin + 1, close};
      while (name.end > name.begin && IsBlank(name.end[-1])) --name.end;
      group = name.str() == "client" ? &parsed.client : name.str() == "quorlin" ? &parsed.quorlin : nullptr;
      inGroup = true;
      continue;
    }
    if (!inGroup) {
      *reason = where + "a setting before any group";
      return false;
    }
    if (!group) continue;
    const Span setting = WithoutEndComment(line);
    const char* equals = std::find(setting.begin, setting.end, '=');
    std::string key = Trimmed(Span{setting.begin, equals}).str();
    if (key.empty()) {
      *reason = where + "a value without a key";
      return false;
    }
    std::replace(key.begin(), key.end(), '_', '-');
    std::optional<std::string>& entry = (*group)[key];
    if (entry) ForgetSecret(&*entry);
    entry.reset();
    if (equals != setting.end) entry = UnquotedValue(Trimmed(Span{equals + 1, setting.end}));
  }
  file->client.swap(parsed.client);
  file->quorlin.swap(parsed.quorlin);
  return true;
}

bool ReadDefaultsFile(const std::string& path, DefaultsFile* file, std::string* reason) {
  // The checks are made on the file that was opened, so it cannot be swapped
  // between them and the reading; a FIFO does not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  struct stat status;
  std::string text;
  bool ok = false;
  if (::fstat(fd, &status) != 0) {
    *reason = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    *reason = "not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    *reason = "owned by another user";
  } else if ((status.st_mode & 066) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *reason = std::string("group or others may read or write it (mode ") + mode + ")";
  } else {
    // Read into room of the file's size: a growing buffer would leave copies
    // of a password behind in freed memory.
    text.resize(static_cast<size_t>(status.st_size));
    size_t filled = 0;
    ssize_t n = 1;
    while (filled < text.size() && (n = ::read(fd, &text[filled], text.size() - filled)) > 0) {
      filled += static_cast<size_t>(n);
    }
    text.resize(filled);
    ok = n >= 0;
    if (!ok) *reason = std::strerror(errno);
  }
  ::close(fd);
  if (ok) ok = ParseDefaultsText(text, file, reason);
  ForgetSecret(&text);
  return ok;
}
