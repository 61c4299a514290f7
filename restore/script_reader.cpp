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

}  // namespace

void ClassifyStatement(Statement* statement) {
  const std::string& text = statement->text;
  statement->kind = Statement::Kind::kOther;
  statement->valuesOffset = 0;
  size_t end;
  if (StartsWith(text, 0, "INSERT IGNORE ")) {
    end = ReadIdentifier(text, 14, &statement->name);
    if (end != std::string::npos && StartsWith(text, end, " VALUES (") && text.back() == ')') {
      statement->kind = Statement::Kind::kInsert;
      statement->valuesOffset = end + 8;
    }
  } else if (StartsWith(text, 0, "SET NAMES ")) {
    statement->kind = Statement::Kind::kSetNames;
  } else if (StartsWith(text, 0, kCreateDatabase)) {
    end = ReadIdentifier(text, sizeof kCreateDatabase - 1, &statement->name);
    if (end == text.size()) statement->kind = Statement::Kind::kCreateDatabase;
  } else if (StartsWith(text, 0, kUse)) {
    end = ReadIdentifier(text, sizeof kUse - 1, &statement->name);
    if (end == text.size()) statement->kind = Statement::Kind::kUse;
  } else if (StartsWith(text, 0, "CREATE TABLE IF NOT EXISTS ")) {
    end = ReadIdentifier(text, 27, &statement->name);
    if (end != std::string::npos && StartsWith(text, end, " (") && text.back() == ')') {
      statement->kind = Statement::Kind::kCreateTable;
    }
  }
  if (statement->kind == Statement::Kind::kOther || statement->kind == Statement::Kind::kSetNames) {
    statement->name.clear();
  }
}

void RewriteDatabaseName(Statement* statement, const std::string& database) {
  const char* prefix;
  if (statement->kind == Statement::Kind::kCreateDatabase) {
    prefix = kCreateDatabase;
  } else if (statement->kind == Statement::Kind::kUse) {
    prefix = kUse;
  } else {
    return;
  }
  statement->text = prefix + QuoteIdentifier(database);
  statement->name = database;
}

ScriptReader::ScriptReader(ScriptSource& source, size_t maxStatementBytes)
    : source_(source), maxStatementBytes_(maxStatementBytes), buffer_(kBufferSize) {}

bool ScriptReader::Fail(const std::string& what, std::string* reason) {
  *reason = "line " + std::to_string(line_) + ": " + what;
  return false;
}

bool ScriptReader::Refill(std::string* reason) {
  pos_ = 0;
  length_ = 0;
  if (eof_) return true;
  std::string problem;
  if (!source_.Read(buffer_.data(), buffer_.size(), &length_, &problem)) return Fail(problem, reason);
  if (length_ == 0) eof_ = true;
  return true;
}

bool ScriptReader::Next(Statement* statement, bool* atEnd, std::string* reason) {
  std::string& text = statement->text;
  text.clear();
  statement->terminated = false;
  *atEnd = false;
  const size_t limit = maxStatementBytes_ ? maxStatementBytes_ : std::string::npos;
  for (;;) {
    if (pos_ == length_ && !Refill(reason)) return false;
    if (pos_ == length_) break;
    // Inside quotes most bytes only need copying; take them in one run.
    if (quote_ && !escape_) {
      const char* start = buffer_.data() + pos_;
      const char* end = buffer_.data() + length_;
      const char* p = start;
      const bool backslashes = quote_ != '`';
      while (p < end && *p != quote_ && *p != '\n' && *p != '\r' && *p != '\0' && !(backslashes && *p == '\\')) ++p;
      text.append(start, p);
      pos_ += p - start;
      if (text.size() > limit) return Fail("statement longer than " + std::to_string(limit) + " bytes", reason);
      if (pos_ == length_) continue;
    }
    char c = buffer_[pos_++];
    if (c == '\r') {
      if (pos_ == length_ && !Refill(reason)) return false;
      if (pos_ < length_ && buffer_[pos_] == '\n') c = buffer_[pos_++];
    }
    if (c == '\n') {
      // The client reads line by line: a backslash ending a line is lost,
      // and a statement going on past its line gets an LF.
      escape_ = false;
      if (!text.empty()) text += '\n';
      ++line_;
      continue;
    }
    if (c == '\0') return Fail("a NUL byte, which the client refuses outside --binary-mode", reason);
    if (escape_) {
      text += '\\';
      text += c;
      escape_ = false;
    } else if (quote_) {
      if (c == '\\' && quote_ != '`') {
        escape_ = true;
        continue;
      }
      if (c == quote_) quote_ = 0;
      text += c;
    } else if (c == ';') {
      if (text.empty()) continue;  // the client sends nothing for an empty statement
      statement->terminated = true;
      statement->endLine = line_;
      ClassifyStatement(statement);
      return true;
    } else {
      if (text.empty()) {
        if (IsSpace(c)) continue;
        statement->line = line_;
      }
      if (c == '\'' || c == '"' || c == '`') quote_ = c;
      text += c;
    }
    if (text.size() > limit) return Fail("statement longer than " + std::to_string(limit) + " bytes", reason);
  }
  // The client sends an unterminated last statement too, without its
  // trailing white space.
  escape_ = false;
  quote_ = 0;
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
