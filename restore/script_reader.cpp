#include "restore/script_reader.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/sql_text.h"

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kFirstStatementLimit = 64 * 1024;

// The client's white space: what it skips before a statement and trims
// after an unterminated last one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What a byte may do to the reader, as bits, so a run of bytes that change
// nothing is found with one table look-up a byte.
enum ByteClass : uint8_t {
  kBreak = 1,       // a line break or a NUL: Next's to handle
  kBackslash = 2,
  kSingleQuote = 4,
  kDoubleQuote = 8,
  kBackquote = 16,
  kStar = 32,       // may end a block comment
  kPlainCode = 64,  // changes no mode in code: no quote, comment start, line break or NUL
};

struct ByteClasses {
  uint8_t of[256];
};

constexpr ByteClasses MakeByteClasses() {
  ByteClasses classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes.of[c] = kPlainCode;
  for (int c = 'A'; c <= 'Z'; ++c) classes.of[c] = kPlainCode;
  for (int c = '0'; c <= '9'; ++c) classes.of[c] = kPlainCode;
  for (char c : {'_', ',', '(', ')', ' ', '.', '=', '@'}) classes.of[static_cast<uint8_t>(c)] = kPlainCode;
  classes.of[uint8_t{'\n'}] = kBreak;
  classes.of[uint8_t{'\r'}] = kBreak;
  classes.of[0] = kBreak;
  classes.of[uint8_t{'\\'}] = kBackslash;
  classes.of[uint8_t{'\''}] = kSingleQuote;
  classes.of[uint8_t{'"'}] = kDoubleQuote;
  classes.of[uint8_t{'`'}] = kBackquote;
  classes.of[uint8_t{'*'}] = kStar;
  return classes;
}

constexpr ByteClasses kClasses = MakeByteClasses();

uint8_t ClassOf(char c) { return kClasses.of[static_cast<uint8_t>(c)]; }

// The first byte from p on whose class has one of stops, or end.
const char* FindClass(const char* p, const char* end, uint8_t stops) {
  // Four at a time: the runs it skips are mostly longer than that.
  while (end - p >= 4) {
    if (ClassOf(p[0]) & stops) return p;
    if (ClassOf(p[1]) & stops) return p + 1;
    if (ClassOf(p[2]) & stops) return p + 2;
    if (ClassOf(p[3]) & stops) return p + 3;
    p += 4;
  }
  while (p < end && !(ClassOf(*p) & stops)) ++p;
  return p;
}

// Inside a quote: the first byte from p on that ends a run (the quote, a
// line break, a NUL, a backslash when it escapes), or end; stops are those
// bytes' classes.
const char* FindQuoteStop(const char* p, const char* end, char quote, bool escapes, uint8_t stops) {
#if defined(__SSE2__)
  // Quoted values are most of a script's bytes: sixteen at a time.
  const __m128i quotes = _mm_set1_epi8(quote);
  const __m128i backslashes = _mm_set1_epi8(escapes ? '\\' : quote);
  const __m128i lineFeeds = _mm_set1_epi8('\n');
  const __m128i returns = _mm_set1_epi8('\r');
  const __m128i nuls = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, lineFeeds), _mm_cmpeq_epi8(bytes, returns)),
                     _mm_cmpeq_epi8(bytes, nuls)));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  (void)quote;
  (void)escapes;
#endif
  return FindClass(p, end, stops);
}

}  // namespace

ScriptReader::ScriptReader(ScriptSource& source, ReadLimits limits)
    : source_(source), limits_(std::move(limits)), buffer_(kBufferSize) {}

bool ScriptReader::Fail(const std::string& what, std::string* reason) {
  *reason = "line " + std::to_string(line_) + ": " + what;
  return false;
}

bool ScriptReader::Refill(size_t need, std::string* reason) {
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
  statement->delimiter = delimiter_;
  delimiter_ = statement->name;
  statement->kind = Statement::Kind::kDelimiter;
  statement->uniqueKey = false;
  statement->variables.clear();
  statement->terminated = true;
  statement->endLine = line_;
  statement->valuesOffset = 0;
  lineStart_ = false;
  return true;
}

void ScriptReader::FollowSqlMode(const Statement& statement) {
  modes_.Follow(statement);
}

void ScriptReader::KeepHead(Statement* statement) {
  std::string& text = statement->text;
  const size_t head = limits_.headBytes;
  if (head == 0 || text.size() <= head) return;
  // The last byte, and the last that is no white space (an unterminated
  // statement ends there), may lie in what is dropped or, the first time,
  // in the head.
  for (size_t i = text.size(); i > (statement->cut ? head : 0); --i) {
    if (!IsSpace(text[i - 1])) {
      lastSolid_ = text[i - 1];
      break;
    }
  }
  statement->cut = true;
  lastByte_ = text.back();
  dropped_ += text.size() - head;
  text.resize(head);
}

void ScriptReader::Complete(Statement* statement) {
  statement->terminated = true;
  statement->last = lastByte_;
  statement->endLine = line_;
  statement->delimiter = delimiter_;
  ClassifyStatement(statement, modes_.rules());
  if (!statement->variables.empty()) FollowSqlMode(*statement);
}

void ScriptReader::EndOfScript(Statement* statement, bool* atEnd) {
  // The client sends an unterminated last statement too, without its
  // trailing white space.
  escape_ = false;
  mode_ = Mode::kCode;
  std::string& text = statement->text;
  statement->terminated = false;
  statement->delimiter = delimiter_;
  if (statement->cut) {
    // Its trailing white space was read through; it ends about where the script does.
    statement->last = lastSolid_;
    statement->endLine = line_;
    ClassifyStatement(statement, modes_.rules());
    return;
  }
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
  if (text.empty()) {
    *atEnd = true;
    return;
  }
  statement->endLine = statement->line;
  for (char c : text) statement->endLine += c == '\n';
  statement->delimiter = delimiter_;
  ClassifyStatement(statement, modes_.rules());
}

bool ScriptReader::TakeLineBreak(std::string& text, std::string* reason) {
  // The client reads line by line: a backslash ending a line is lost, and
  // a statement going on past its line gets an LF.
  if (buffer_[pos_++] == '\r') {
    if (!Fill(1, reason)) return false;
    ++pos_;  // the LF after it, which the caller saw
  }
  escape_ = false;
  if (mode_ == Mode::kLineComment) mode_ = Mode::kCode;
  if (!text.empty()) text += '\n';
  ++line_;
  lineStart_ = true;
  return true;
}

void ScriptReader::OpenQuote(char quote) {
  mode_ = Mode::kQuote;
  quote_ = quote;
  escapes_ = modes_.rules().BackslashEscapes(quote);
  quoteStops_ = kBreak | ClassOf(quote) | (escapes_ ? kBackslash : 0);
}

bool ScriptReader::TakeRun(std::string& text) {
  // Most of a statement is plain code and quoted values: found here with a
  // table look-up a byte and copied at once, on over escapes, closing
  // quotes and the "','" between a row's values. Anything that may change
  // more than the quote mode stops the run: the byte path decides it.
  const char* start = buffer_.data() + pos_;
  const char* end = buffer_.data() + length_;
  const char delimiterStart = delimiter_[0];
  // A delimiter can start with a byte of plain code ("DELIMITER x"): then
  // a run of code stops there too.
  const bool plainDelimiter = ClassOf(delimiterStart) & kPlainCode;
  const char* p = start;
  while (p < end) {
    if (mode_ == Mode::kQuote) {
      p = FindQuoteStop(p, end, quote_, escapes_, quoteStops_);
      if (p == end) break;
      if (*p == '\\') {
        // The escaped byte is taken as written; one at the buffer's end or
        // a line break after the backslash is the byte path's.
        if (p + 1 == end || (ClassOf(p[1]) & kBreak)) break;
        p += 2;
      } else if (*p == quote_) {
        // "','" closes a value and opens the next alike: the mode stays.
        if (end - p >= 3 && p[1] == ',' && p[2] == quote_) {
          p += 3;
          continue;
        }
        ++p;
        mode_ = Mode::kCode;
      } else {
        break;  // a line break or a NUL: Next's
      }
    } else {
      if (plainDelimiter) {
        while (p < end && (ClassOf(*p) & kPlainCode) && *p != delimiterStart) ++p;
      } else {
        while (p < end && (ClassOf(*p) & kPlainCode)) ++p;
      }
      if (p == end || !(ClassOf(*p) & (kSingleQuote | kDoubleQuote | kBackquote)) || *p == delimiterStart) break;
      OpenQuote(*p++);
    }
  }
  text.append(start, p - start);
  pos_ += p - start;
  return p > start;
}

bool ScriptReader::StepQuoted(std::string& text) {
  lineStart_ = false;
  if (escape_) {
    text += '\\';
    text += buffer_[pos_++];
    escape_ = false;
  } else if (TakeRun(text)) {
    return true;
  } else {
    // A backslash the run left (the buffer's last byte, or before a line
    // break, which drops it), or a CR alone.
    const char c = buffer_[pos_++];
    if (c == '\\' && escapes_) {
      escape_ = true;
      return true;
    }
    text += c;
  }
  TakeRun(text);
  return true;
}

bool ScriptReader::StepComment(std::string& text, std::string* reason) {
  // Outside a statement (text empty) a comment's bytes are dropped.
  const uint8_t stops = mode_ == Mode::kBlockComment ? kBreak | kStar : kBreak;
  const char* start = buffer_.data() + pos_;
  const char* end = buffer_.data() + length_;
  const char* p = FindClass(start, end, stops);
  if (p > start) {
    if (!text.empty()) text.append(start, p - start);
    pos_ += p - start;
    return true;
  }
  const char c = buffer_[pos_++];
  if (c != ' ' && c != '\t') lineStart_ = false;
  if (!text.empty()) text += c;
  if (mode_ == Mode::kBlockComment && c == '*') {
    if (!Fill(1, reason)) return false;
    if (pos_ < length_ && buffer_[pos_] == '/') {
      ++pos_;
      if (!text.empty()) text += '/';
      mode_ = Mode::kCode;
    }
  }
  return true;
}

bool ScriptReader::TakeCommentStart(char c, Statement* statement, bool* taken, std::string* reason) {
  std::string& text = statement->text;
  *taken = false;
  bool lineComment = c == '#';
  if (c == '-') {
    if (!Fill(2, reason)) return false;
    lineComment = length_ - pos_ >= 1 && buffer_[pos_] == '-' && (length_ - pos_ == 1 || IsSpace(buffer_[pos_ + 1]));
  }
  if (lineComment) {
    mode_ = Mode::kLineComment;
    if (!text.empty()) text += c;
    *taken = true;
    return true;
  }
  if (c != '/') return true;
  if (!Fill(3, reason)) return false;
  const size_t available = length_ - pos_;
  if (available < 1 || buffer_[pos_] != '*') return true;
  // "/*!" and "/*M!" hold code the server runs: a statement of their own.
  const bool code = (available >= 2 && buffer_[pos_ + 1] == '!') ||
                    (available >= 3 && buffer_[pos_ + 1] == 'M' && buffer_[pos_ + 2] == '!');
  ++pos_;
  mode_ = Mode::kBlockComment;
  *taken = true;
  if (text.empty() && !code) return true;
  if (text.empty()) statement->line = line_;
  text += "/*";
  return true;
}

bool ScriptReader::StepCode(Statement* statement, bool* ended, std::string* reason) {
  std::string& text = statement->text;
  const char c = buffer_[pos_++];
  const bool lineStart = lineStart_;
  if (c != ' ' && c != '\t') lineStart_ = false;
  if (c == delimiter_[0]) {
    bool matched = false;
    if (!TakeDelimiterRest(reason, &matched)) return false;
    if (matched) {
      if (text.empty()) return true;  // the client sends nothing for an empty statement
      Complete(statement);
      *ended = true;
      return true;
    }
  }
  if (text.empty()) {
    if (IsSpace(c)) return true;
    if (lineStart && (c == 'D' || c == 'd')) {
      if (!TakeDelimiterCommand(c, statement, ended, reason)) return false;
      if (*ended) return true;
    }
  }
  bool comment = false;
  if (!TakeCommentStart(c, statement, &comment, reason)) return false;
  if (comment) return true;
  if (text.empty()) statement->line = line_;
  text += c;
  if (c == '\'' || c == '"' || c == '`') OpenQuote(c);
  TakeRun(text);
  return true;
}

bool ScriptReader::Step(Statement* statement, bool* ended, std::string* reason) {
  switch (mode_) {
    case Mode::kQuote: return StepQuoted(statement->text);
    case Mode::kLineComment:
    case Mode::kBlockComment: return StepComment(statement->text, reason);
    case Mode::kCode: return StepCode(statement, ended, reason);
  }
  return false;
}

bool ScriptReader::Next(Statement* statement, bool* atEnd, std::string* reason) {
  std::string& text = statement->text;
  text.clear();
  statement->terminated = false;
  statement->cut = false;
  dropped_ = 0;
  *atEnd = false;
  const uint64_t limit = limits_.maxStatementBytes ? limits_.maxStatementBytes : UINT64_MAX;
  for (;;) {
    if (pos_ == length_ && !Fill(1, reason)) return false;
    if (pos_ == length_) {
      EndOfScript(statement, atEnd);
      return true;
    }
    const char c = buffer_[pos_];
    bool lineBreak = c == '\n';
    if (c == '\r') {
      // A CR is a line break with an LF after it, a byte of the text alone.
      if (!Fill(2, reason)) return false;
      lineBreak = length_ - pos_ >= 2 && buffer_[pos_ + 1] == '\n';
    }
    if (c == '\0') return Fail("a NUL byte, which the client refuses outside --binary-mode", reason);
    if (lineBreak) {
      if (!TakeLineBreak(text, reason)) return false;
    } else {
      bool ended = false;
      if (!Step(statement, &ended, reason)) return false;
      if (ended) return true;
    }
    KeepHead(statement);
    if (dropped_ + text.size() > limit) {
      return Fail("statement longer than " + std::to_string(limit) + " bytes" + limits_.limitNote, reason);
    }
  }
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
