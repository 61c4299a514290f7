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
    kInsert,          // INSERT IGNORE `t` VALUES (...)
    kOther,
  };

  Kind kind = Kind::kOther;
  // The bytes the client would send: no ';', each line break inside as LF.
  std::string text;
  uint64_t line = 0;     // script line (from 1) of the first byte
  uint64_t endLine = 0;  // script line of the ';', or of the last byte
  bool terminated = false;  // false: the script ended before a ';'
  // The database (kCreateDatabase, kUse) or table (kCreateTable, kInsert),
  // backquotes removed and doubled ones undone.
  std::string name;
  // kInsert: where the "(" of the values starts in text; they run to its end,
  // so text.substr(0, valuesOffset) is "INSERT IGNORE `t` VALUES ".
  size_t valuesOffset = 0;
};

// Splitting follows the client: a statement ends at a ';' outside quotes
// and backquotes; inside '...' and "..." a backslash takes the next byte
// with it, inside `...` doubled backquotes are one; a CR right before an LF
// is dropped (so a CR LF inside quotes reads as LF) and a backslash that
// ends a line is dropped; white space before a statement is skipped. The
// client's comments and its backslash commands are not recognised: the
// tool writes none outside quotes.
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
  // a statement is too long, or a NUL byte appears (the client refuses it).
  bool Next(Statement* statement, bool* atEnd, std::string* reason);

  // The script line the reader has reached (from 1): after a failed Next,
  // the line the failure names.
  uint64_t line() const { return line_; }

 private:
  bool Refill(std::string* reason);
  bool Fail(const std::string& what, std::string* reason);

  ScriptSource& source_;
  size_t maxStatementBytes_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t length_ = 0;
  bool eof_ = false;
  uint64_t line_ = 1;
  char quote_ = 0;       // the open quote or backquote, 0 outside
  bool escape_ = false;  // a backslash inside quotes waits for its byte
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
