// The statements of one table script, one at a time, split as the stock
// mariadb client in its default mode splits them, and sorted by what they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "restore/script_source.h"

struct Statement {
  enum class Kind {
    kSetNames,        // SET NAMES ...: the session settings line
    kCreateDatabase,  // CREATE DATABASE IF NOT EXISTS `db`
    kUse,             // USE `db`
    kCreateTable,     // CREATE TABLE IF NOT EXISTS `t` (...)
    kInsert,          // INSERT IGNORE `t` [(`a`,`b`)] VALUES (...)
    kDelimiter,       // the client's DELIMITER command: never sent
    kOther,
  };

  Kind kind = Kind::kOther;
  // The bytes the client would send: no delimiter, each line break inside
  // as LF, comments inside kept. kDelimiter: the command's line, trimmed.
  std::string text;
  uint64_t line = 0;     // script line (from 1) of the first byte
  uint64_t endLine = 0;  // script line of the delimiter, or of the last byte
  bool terminated = false;  // false: the script ended before a delimiter
  // The database (kCreateDatabase, kUse) or table (kCreateTable, kInsert),
  // backquotes removed and doubled ones undone; kDelimiter: the new delimiter.
  std::string name;
  // kInsert: where the "(" of the values starts in text; they run to its end,
  // so text.substr(0, valuesOffset) is "INSERT IGNORE `t` VALUES " or
  // "INSERT IGNORE `t` (`a`,`b`) VALUES ".
  size_t valuesOffset = 0;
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
  // Borrows source. A statement longer than maxStatementBytes (0: no limit)
  // is an error, so memory stays bounded by what the caller can send.
  explicit ScriptReader(ScriptSource& source, size_t maxStatementBytes = 0);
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
  // first, moving the unread ones to the buffer's start.
  bool Fill(size_t need, std::string* reason);
  // After the first byte of the delimiter was taken: whether the rest
  // follows, taken too when it does.
  bool TakeDelimiterRest(std::string* reason, bool* matched);
  // After first, a 'D' that starts a line outside a statement, was taken:
  // whether the line is a DELIMITER command, read into *statement when it is.
  bool TakeDelimiterCommand(char first, Statement* statement, bool* taken, std::string* reason);
  void FollowSqlMode(const std::string& text);
  bool Fail(const std::string& what, std::string* reason);

  ScriptSource& source_;
  size_t maxStatementBytes_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t length_ = 0;
  bool eof_ = false;
  uint64_t line_ = 1;
  bool lineStart_ = true;  // only blanks so far on this line
  Mode mode_ = Mode::kCode;
  char quote_ = 0;       // kQuote: the open quote or backquote
  bool escape_ = false;  // a backslash inside quotes waits for its byte
  std::string delimiter_ = ";";
  // What the session's sql_mode does to backslashes inside quotes, and
  // what it was when a block saved it in @quorlin_sql_mode.
  struct QuoteModes {
    bool noBackslashEscapes = false;
    bool ansiQuotes = false;
  };
  QuoteModes modes_;
  QuoteModes savedModes_;
};

// Sets kind, name and valuesOffset from text, for the shapes the tool writes
// (keywords as it spells them, one space apart); anything else is kOther.
void ClassifyStatement(Statement* statement);

// Points a CREATE DATABASE or USE statement at database instead (restoring
// into another database); other statements are left as they are.
void RewriteDatabaseName(Statement* statement, const std::string& database);

// True when name has the form of a table script's: "X/Y.sql", one slash,
// neither name empty.
bool IsScriptName(const std::string& name);

// True when name is a script's (IsScriptName) and the first statement of
// source is the SET NAMES line or CREATE DATABASE IF NOT EXISTS. Reads at
// most that statement, and no more than 64 KiB; false on a read error too.
bool IsTableScript(const std::string& name, ScriptSource& source);
