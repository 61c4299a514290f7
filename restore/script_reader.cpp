#include "restore/script_reader.h"

#include <cstring>

#include "text/sql_text.h"

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kFirstStatementLimit = 64 * 1024;

// The client's white space: what it skips before a statement and trims
// after an unterminated last one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() - at >= n && text.compare(at, n, prefix) == 0;
}

// Decodes the backquoted identifier starting at text[at] into *name and
// returns the offset after its closing backquote, or npos when there is none.
size_t ReadIdentifier(const std::string& text, size_t at, std::string* name) {
  if (at >= text.size() || text[at] != '`') return std::string::npos;
  name->clear();
  for (size_t i = at + 1; i < text.size(); ++i) {
    const size_t close = text.find('`', i);
    if (close == std::string::npos) return std::string::npos;
    name->append(text, i, close - i);
    if (close + 1 < text.size() && text[close + 1] == '`') {
      *name += '`';
      i = close + 1;
      continue;
    }
    return close + 1;
  }
  return std::string::npos;
}

const char kCreateDatabase[] = "CREATE DATABASE IF NOT EXISTS ";
const char kUse[] = "USE ";

// Skips a column list "(`a`,`b`)" at text[at]: the offset after its ")",
// or npos when there is none.
size_t SkipColumnList(const std::string& text, size_t at) {
  if (at >= text.size() || text[at] != '(') return std::string::npos;
  std::string column;
  for (size_t i = at + 1;;) {
    i = ReadIdentifier(text, i, &column);
    if (i == std::string::npos || i >= text.size()) return std::string::npos;
    if (text[i] == ')') return i + 1;
    if (text[i] != ',') return std::string::npos;
    ++i;
  }
}

// Where the name of a CREATE DATABASE ends: a full-schema script's
// character set and collation may follow it.
size_t DatabaseNameEnd(const std::string& text, std::string* name) {
  const size_t end = ReadIdentifier(text, sizeof kCreateDatabase - 1, name);
  if (end == text.size() || (end != std::string::npos && text[end] == ' ')) return end;
  return std::string::npos;
}

}  // namespace

void ClassifyStatement(Statement* statement) {
  const std::string& text = statement->text;
  statement->kind = Statement::Kind::kOther;
  statement->valuesOffset = 0;
  size_t end;
  if (StartsWith(text, 0, "INSERT IGNORE ")) {
    end = ReadIdentifier(text, 14, &statement->name);
    if (end != std::string::npos && StartsWith(text, end, " (`")) end = SkipColumnList(text, end + 1);
    if (end != std::string::npos && StartsWith(text, end, " VALUES (") && text.back() == ')') {
      statement->kind = Statement::Kind::kInsert;
      statement->valuesOffset = end + 8;
    }
  } else if (StartsWith(text, 0, "SET NAMES ")) {
    statement->kind = Statement::Kind::kSetNames;
  } else if (StartsWith(text, 0, kCreateDatabase)) {
    if (DatabaseNameEnd(text, &statement->name) != std::string::npos) {
      statement->kind = Statement::Kind::kCreateDatabase;
    }
  } else if (StartsWith(text, 0, kUse)) {
    end = ReadIdentifier(text, sizeof kUse - 1, &statement->name);
    if (end == text.size()) statement->kind = Statement::Kind::kUse;
  } else if (StartsWith(text, 0, "CREATE TABLE IF NOT EXISTS ")) {
    end = ReadIdentifier(text, 27, &statement->name);
    if (end != std::string::npos && StartsWith(text, end, " (")) statement->kind = Statement::Kind::kCreateTable;
  }
  if (statement->kind == Statement::Kind::kOther || statement->kind == Statement::Kind::kSetNames) {
    statement->name.clear();
  }
}

void RewriteDatabaseName(Statement* statement, const std::string& database) {
  if (statement->kind == Statement::Kind::kCreateDatabase) {
    std::string name;
    const std::string tail = statement->text.substr(DatabaseNameEnd(statement->text, &name));
    statement->text = kCreateDatabase + QuoteIdentifier(database) + tail;
  } else if (statement->kind == Statement::Kind::kUse) {
    statement->text = kUse + QuoteIdentifier(database);
  } else {
    return;
  }
  statement->name = database;
}

ScriptReader::ScriptReader(ScriptSource& source, size_t maxStatementBytes)
    : source_(source), maxStatementBytes_(maxStatementBytes), buffer_(kBufferSize) {}

bool ScriptReader::Fail(const std::string& what, std::string* reason) {
  *reason = "line " + std::to_string(line_) + ": " + what;
  return false;
}

bool ScriptReader::Fill(size_t need, std::string* reason) {
  while (length_ - pos_ < need && !eof_) {
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, length_ - pos_);
      length_ -= pos_;
      pos_ = 0;
    }
    size_t got = 0;
    std::string problem;
    if (!source_.Read(buffer_.data() + length_, buffer_.size() - length_, &got, &problem)) {
      return Fail(problem, reason);
    }
    if (got == 0) eof_ = true;
    length_ += got;
  }
  return true;
}

bool ScriptReader::TakeDelimiterRest(std::string* reason, bool* matched) {
  const size_t rest = delimiter_.size() - 1;
  *matched = rest == 0;
  if (*matched) return true;
  if (!Fill(rest, reason)) return false;
  *matched = length_ - pos_ >= rest && std::memcmp(buffer_.data() + pos_, delimiter_.data() + 1, rest) == 0;
  if (*matched) pos_ += rest;
  return true;
}

bool ScriptReader::TakeDelimiterCommand(char first, Statement* statement, bool* taken, std::string* reason) {
  static const char kRest[] = "ELIMITER";  // after the 'D'
  const size_t restLength = sizeof kRest - 1;
  *taken = false;
  if (!Fill(restLength + 1, reason)) return false;
  const size_t available = length_ - pos_;
  if (available < restLength) return true;
  for (size_t i = 0; i < restLength; ++i) {
    if ((buffer_[pos_ + i] & ~0x20) != kRest[i]) return true;
  }
  // "DELIMITER" alone on its line is the command too, without its argument.
  if (available > restLength && !IsSpace(buffer_[pos_ + restLength])) return true;
  *taken = true;
  std::string& text = statement->text;
  text.assign(1, first);
  text.append(buffer_.data() + pos_, restLength);
  pos_ += restLength;
  statement->line = line_;
  // The rest of the line; its line break is left for the next statement.
  for (;;) {
    if (pos_ == length_ && !Fill(1, reason)) return false;
    if (pos_ == length_) break;
    const char c = buffer_[pos_];
    if (c == '\n' || c == '\r') break;
    if (c == '\0') return Fail("a NUL byte, which the client refuses outside --binary-mode", reason);
    text += c;
    ++pos_;
    if (text.size() > 1024) return Fail("a DELIMITER line longer than 1024 bytes", reason);
  }
  while (IsSpace(text.back())) text.pop_back();
  size_t begin = restLength + 1;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  if (begin == end) return Fail("DELIMITER must be followed by a delimiter", reason);
  statement->name.assign(text, begin, end - begin);
  if (statement->name.find('\\') != std::string::npos) return Fail("DELIMITER cannot contain a backslash", reason);
  delimiter_ = statement->name;
  statement->kind = Statement::Kind::kDelimiter;
  statement->terminated = true;
  statement->endLine = line_;
  statement->valuesOffset = 0;
  lineStart_ = false;
  return true;
}

void ScriptReader::FollowSqlMode(const std::string& text) {
  if (text.find("@quorlin_sql_mode=@@sql_mode") != std::string::npos) savedModes_ = modes_;
  static const char kAssign[] = "sql_mode=";
  const size_t assignLength = sizeof kAssign - 1;
  for (size_t at = text.find(kAssign); at != std::string::npos; at = text.find(kAssign, at + 1)) {
    // Only the session's own variable, not @quorlin_sql_mode or @@sql_mode.
    if (at == 0 || (text[at - 1] != ' ' && text[at - 1] != ',')) continue;
    const size_t value = at + assignLength;
    if (StartsWith(text, value, "'")) {
      const size_t close = text.find('\'', value + 1);
      const std::string modes = text.substr(value + 1, close == std::string::npos ? close : close - value - 1);
      modes_.noBackslashEscapes = modes.find("NO_BACKSLASH_ESCAPES") != std::string::npos;
      modes_.ansiQuotes = modes.find("ANSI_QUOTES") != std::string::npos;
    } else if (StartsWith(text, value, "@quorlin_sql_mode")) {
      modes_ = savedModes_;
    } else if (StartsWith(text, value, "REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','')") ||
               StartsWith(text, value, "CONCAT(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES','')")) {
      modes_.noBackslashEscapes = false;
    }
  }
}

bool ScriptReader::Next(Statement* statement, bool* atEnd, std::string* reason) {
  std::string& text = statement->text;
  text.clear();
  statement->terminated = false;
  *atEnd = false;
  const size_t limit = maxStatementBytes_ ? maxStatementBytes_ : std::string::npos;
  for (;;) {
    if (pos_ == length_ && !Fill(1, reason)) return false;
    if (pos_ == length_) break;
    // Inside quotes and comments most bytes only need copying; take them in
    // one run. Outside a statement (text empty) a comment's bytes are dropped.
    if (mode_ != Mode::kCode && !escape_) {
      const char* start = buffer_.data() + pos_;
      const char* end = buffer_.data() + length_;
      const char* p = start;
      if (mode_ == Mode::kQuote) {
        const bool backslashes = quote_ != '`' && !modes_.noBackslashEscapes && !(quote_ == '"' && modes_.ansiQuotes);
        while (p < end && *p != quote_ && *p != '\n' && *p != '\r' && *p != '\0' && !(backslashes && *p == '\\')) ++p;
      } else {
        const char stop = mode_ == Mode::kBlockComment ? '*' : '\n';
        while (p < end && *p != stop && *p != '\n' && *p != '\r' && *p != '\0') ++p;
      }
      if (!text.empty()) text.append(start, p);
      pos_ += p - start;
      if (text.size() > limit) return Fail("statement longer than " + std::to_string(limit) + " bytes", reason);
      if (pos_ == length_) continue;
    }
    char c = buffer_[pos_++];
    if (c == '\r') {
      if (!Fill(1, reason)) return false;
      if (pos_ < length_ && buffer_[pos_] == '\n') c = buffer_[pos_++];
    }
    if (c == '\n') {
      // The client reads line by line: a backslash ending a line is lost,
      // and a statement going on past its line gets an LF.
      escape_ = false;
      if (mode_ == Mode::kLineComment) mode_ = Mode::kCode;
      if (!text.empty()) text += '\n';
      ++line_;
      lineStart_ = true;
      continue;
    }
    if (c == '\0') return Fail("a NUL byte, which the client refuses outside --binary-mode", reason);
    const bool lineStart = lineStart_;
    if (c != ' ' && c != '\t') lineStart_ = false;
    if (mode_ == Mode::kQuote) {
      if (escape_) {
        text += '\\';
        escape_ = false;
      } else if (c == '\\' && quote_ != '`' && !modes_.noBackslashEscapes && !(quote_ == '"' && modes_.ansiQuotes)) {
        escape_ = true;
        continue;
      } else if (c == quote_) {
        mode_ = Mode::kCode;
      }
      text += c;
    } else if (mode_ == Mode::kLineComment) {
      if (!text.empty()) text += c;
    } else if (mode_ == Mode::kBlockComment) {
      if (!text.empty()) text += c;
      if (c == '*') {
        if (!Fill(1, reason)) return false;
        if (pos_ < length_ && buffer_[pos_] == '/') {
          ++pos_;
          if (!text.empty()) text += '/';
          mode_ = Mode::kCode;
        }
      }
    } else {
      if (c == delimiter_[0]) {
        bool matched = false;
        if (!TakeDelimiterRest(reason, &matched)) return false;
        if (matched) {
          if (text.empty()) continue;  // the client sends nothing for an empty statement
          statement->terminated = true;
          statement->endLine = line_;
          ClassifyStatement(statement);
          if (statement->kind != Statement::Kind::kInsert && text.compare(0, 4, "SET ") == 0) FollowSqlMode(text);
          return true;
        }
      }
      if (text.empty()) {
        if (IsSpace(c)) continue;
        if (lineStart && (c == 'D' || c == 'd')) {
          bool taken = false;
          if (!TakeDelimiterCommand(c, statement, &taken, reason)) return false;
          if (taken) return true;
        }
      }
      bool comment = c == '#';
      if (c == '-') {
        if (!Fill(2, reason)) return false;
        comment = length_ - pos_ >= 1 && buffer_[pos_] == '-' && (length_ - pos_ == 1 || IsSpace(buffer_[pos_ + 1]));
      }
      if (comment) {
        mode_ = Mode::kLineComment;
        if (!text.empty()) text += c;
        continue;
      }
      if (c == '/') {
        if (!Fill(3, reason)) return false;
        const size_t available = length_ - pos_;
        if (available >= 1 && buffer_[pos_] == '*') {
          // "/*!" and "/*M!" hold code the server runs: a statement of their own.
          const bool code = (available >= 2 && buffer_[pos_ + 1] == '!') ||
                            (available >= 3 && buffer_[pos_ + 1] == 'M' && buffer_[pos_ + 2] == '!');
          ++pos_;
          mode_ = Mode::kBlockComment;
          if (text.empty() && !code) continue;
          if (text.empty()) statement->line = line_;
          text += "/*";
          continue;
        }
      }
      if (text.empty()) statement->line = line_;
      if (c == '\'' || c == '"' || c == '`') {
        mode_ = Mode::kQuote;
        quote_ = c;
      }
      text += c;
    }
    if (text.size() > limit) return Fail("statement longer than " + std::to_string(limit) + " bytes", reason);
  }
  // The client sends an unterminated last statement too, without its
  // trailing white space.
  escape_ = false;
  mode_ = Mode::kCode;
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
  if (text.empty()) {
    *atEnd = true;
    return true;
  }
  statement->terminated = false;
  statement->endLine = statement->line;
  for (char c : text) statement->endLine += c == '\n';
  ClassifyStatement(statement);
  return true;
}

bool IsScriptName(const std::string& name) {
  const size_t slash = name.find('/');
  if (slash == 0 || slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return false;
  static const char kSuffix[] = ".sql";
  const size_t suffixLength = sizeof kSuffix - 1;
  return name.size() > slash + 1 + suffixLength && name.compare(name.size() - suffixLength, suffixLength, kSuffix) == 0;
}

bool IsTableScript(const std::string& name, ScriptSource& source) {
  if (!IsScriptName(name)) return false;
  ScriptReader reader(source, kFirstStatementLimit);
  Statement first;
  bool atEnd = false;
  std::string reason;
  if (!reader.Next(&first, &atEnd, &reason) || atEnd || !first.terminated) return false;
  return first.kind == Statement::Kind::kSetNames || first.kind == Statement::Kind::kCreateDatabase;
}
