// The statements of one table script, one at a time, split as the stock
// mariadb client in its default mode splits them, and sorted by what they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "restore/script_source.h"
#include "restore/statement.h"

// The longest statement any server takes: the ceiling of max_allowed_packet.
constexpr size_t kLongestStatement = size_t{1} << 30;

// How much of a statement a reader holds.
struct ReadLimits {
  // A plain length converts: the limit alone.
  ReadLimits(size_t maxStatementBytes = 0, std::string limitNote = "", size_t headBytes = 0)
      : maxStatementBytes(maxStatementBytes), limitNote(std::move(limitNote)), headBytes(headBytes) {}

  // A longer statement is an error, found as it streams in, so memory
  // stays bounded by what the caller can send (0: no limit).
  size_t maxStatementBytes;
  // Follows "statement longer than N bytes" in that error: where the limit
  // comes from.
  std::string limitNote;
  // 0: a statement's text is held whole. Otherwise only its first
  // headBytes bytes are (Statement::cut), which tell its shape, and the
  // rest is read through for its quotes, comments and end.
  size_t headBytes;
};

// Splitting follows the client: a statement ends at the delimiter (';'
// until a DELIMITER line changes it) outside quotes, backquotes and
// comments; inside '...' and "..." a backslash takes the next byte with it,
// inside `...` doubled backquotes are one; "-- " (two dashes and white
// space) and '#' start a comment to the end of the line, "/*" one to "*/"
// ("/*!" too): no quote or delimiter counts inside a comment, and its bytes
// stay in the statement, but comments before a statement are skipped as
// white space is ("/*!" is code to the server and starts a statement). A
// line that starts "DELIMITER " (any case, after blanks) while no statement
// is in progress is the client's command: its first word becomes the
// delimiter. A CR right before an LF is dropped (so a CR LF inside quotes
// reads as LF) and a backslash that ends a line is dropped. As the client
// follows the server's session, backslashes stop escaping inside quotes
// (inside "..." alone) while a SET has put NO_BACKSLASH_ESCAPES
// (ANSI_QUOTES) into sql_mode as a literal, until a SET puts back
// @quorlin_sql_mode or the scripts' first line runs. The client's backslash
// commands are not recognised: the tool writes none outside quotes.
class ScriptReader {
 public:
  // Borrows source.
  explicit ScriptReader(ScriptSource& source, ReadLimits limits = {});
  ScriptReader(const ScriptReader&) = delete;
  ScriptReader& operator=(const ScriptReader&) = delete;

  // Reads the next statement into *statement, whose buffers are reused.
  // True with *atEnd false: a statement; true with *atEnd true: the script
  // has no more. False, with the reason and its line, when the source fails,
  // a statement is too long, a NUL byte appears (the client refuses it), or
  // a DELIMITER line names no delimiter or one with a backslash.
  bool Next(Statement* statement, bool* atEnd, std::string* reason);

  // The script line the reader has reached (from 1): after a failed Next,
  // the line the failure names.
  uint64_t line() const { return line_; }

  // The delimiter in force: ";" unless a DELIMITER line changed it.
  const std::string& delimiter() const { return delimiter_; }

 private:
  enum class Mode { kCode, kQuote, kLineComment, kBlockComment };

  // Makes at least need bytes available from pos_ unless the script ends
  // first, moving the unread ones to the buffer's start. Asked for a few
  // bytes at every line break: mostly they are there.
  bool Fill(size_t need, std::string* reason) { return length_ - pos_ >= need || Refill(need, reason); }
  bool Refill(size_t need, std::string* reason);
  // One step of reading, by mode: at least one byte taken. *ended is set
  // when the delimiter ended the statement (or a DELIMITER line was read).
  bool Step(Statement* statement, bool* ended, std::string* reason);
  bool StepQuoted(std::string& text);
  // Inside a statement: takes the bytes from pos_ that are plain code or
  // quoted (quotes opened and closed on the way), up to one the byte path
  // must decide. Whether it took any.
  bool TakeRun(std::string& text);
  void OpenQuote(char quote);
  bool StepComment(std::string& text, std::string* reason);
  bool StepCode(Statement* statement, bool* ended, std::string* reason);
  // A line break at pos_ (CR LF, LF, or a CR alone, which is a byte of the text).
  bool TakeLineBreak(std::string& text, std::string* reason);
  // After c, a byte of code that may open a comment, was taken: whether it
  // did, the mode changed then.
  bool TakeCommentStart(char c, Statement* statement, bool* taken, std::string* reason);
  // After the first byte of the delimiter was taken: whether the rest
  // follows, taken too when it does.
  bool TakeDelimiterRest(std::string* reason, bool* matched);
  // After first, a 'D' that starts a line outside a statement, was taken:
  // whether the line is a DELIMITER command, read into *statement when it is.
  bool TakeDelimiterCommand(char first, Statement* statement, bool* taken, std::string* reason);
  // The statement ended: classified, and the session's sql_mode followed.
  void Complete(Statement* statement);
  // The script ended: an unterminated last statement, or *atEnd.
  void EndOfScript(Statement* statement, bool* atEnd);
  void FollowSqlMode(const Statement& statement);
  bool Fail(const std::string& what, std::string* reason);

  // Keeps the statement's text within the head, counting what is dropped.
  void KeepHead(Statement* statement);

  ScriptSource& source_;
  ReadLimits limits_;
  uint64_t dropped_ = 0;  // bytes of the statement read past its head
  char lastByte_ = 0;     // of a cut statement: its last byte so far
  char lastSolid_ = 0;    // and its last one that is no white space
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t length_ = 0;
  bool eof_ = false;
  uint64_t line_ = 1;
  bool lineStart_ = true;  // only blanks so far on this line
  Mode mode_ = Mode::kCode;
  char quote_ = 0;        // kQuote: the open quote or backquote
  bool escapes_ = false;  // kQuote: a backslash takes the next byte with it
  uint8_t quoteStops_ = 0;  // kQuote: the byte classes that end a run inside it
  bool escape_ = false;   // a backslash inside quotes waits for its byte
  std::string delimiter_ = ";";
  // The session's sql_mode as far as the script's SET statements tell.
  SessionModes modes_;
};

// True when name has the form of a table script's: "X/Y.sql", one slash,
// neither name empty.
bool IsScriptName(const std::string& name);

// True when name is a script's (IsScriptName) and the first statement of
// source is the SET NAMES line or CREATE DATABASE IF NOT EXISTS. Reads at
// most that statement, and no more than 64 KiB; false on a read error too.
bool IsTableScript(const std::string& name, ScriptSource& source);
