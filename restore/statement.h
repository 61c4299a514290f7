// One statement of a table script as a typed record: what it does, what it
// names, and for the statements the restore decides on, their parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How the session reads quotes: what sql_mode's NO_BACKSLASH_ESCAPES and
// ANSI_QUOTES do to a backslash inside '...' and "...". The one place that
// says whether a backslash escapes.
struct QuoteRules {
  bool noBackslashEscapes = false;
  bool ansiQuotes = false;

  // Whether a backslash inside a quote opened by quote (' " or `) takes
  // the next byte with it.
  bool BackslashEscapes(char quote) const {
    return quote != '`' && !noBackslashEscapes && !(quote == '"' && ansiQuotes);
  }
};

// One assignment of a SET statement.
struct SetVariable {
  enum class Scope { kUser, kSession, kGlobal };
  Scope scope = Scope::kSession;
  // A user variable without its '@', as written; a system variable in
  // lower case, without "@@", "SESSION" or "GLOBAL". SET NAMES is "names".
  std::string name;
  std::string value;  // the expression as written, white space around it trimmed
};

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
  // The reader held only the first bytes of a long statement in text
  // (ReadLimits::headBytes); last is then its last byte as the client
  // sends it. The kind and name are read from that head.
  bool cut = false;
  char last = 0;
  // The delimiter in force when the statement was read (kDelimiter: the
  // one before it).
  std::string delimiter = ";";
  // The database (kCreateDatabase, kUse) or table (kCreateTable, kInsert),
  // backquotes removed and doubled ones undone; kDelimiter: the new delimiter.
  std::string name;
  // kInsert: where the "(" of the values starts in text; they run to its end,
  // so text.substr(0, valuesOffset) is "INSERT IGNORE `t` VALUES " or
  // "INSERT IGNORE `t` (`a`,`b`) VALUES ".
  size_t valuesOffset = 0;
  // kCreateTable: whether its definitions declare a PRIMARY KEY or a
  // UNIQUE key, read from the statement's grammar (a comment, a default or
  // a name holding those words does not count).
  bool uniqueKey = false;
  // Any SET statement (kSetNames or kOther): the variables it sets, in
  // order; empty for every other statement.
  std::vector<SetVariable> variables;
};

// Sets kind, name, valuesOffset, uniqueKey and variables from text, for the
// shapes the tool writes (keywords as it spells them, one space apart);
// anything else is kOther. Quotes inside are read by rules. A cut SET is
// kOther without variables: what it sets is not all there to tell.
void ClassifyStatement(Statement* statement, const QuoteRules& rules = QuoteRules());

// What a server's SHOW CREATE TABLE statement says of its table.
struct ShownTable {
  bool known = false;      // it is a table's statement and names its engine
  std::string engine;      // as the server spells it ("InnoDB")
  bool uniqueKey = false;  // it declares a PRIMARY KEY or a UNIQUE key
};
ShownTable ReadShownTable(const std::string& shown);

// Points a CREATE DATABASE or USE statement at database instead (restoring
// into another database); other statements are left as they are.
void RewriteDatabaseName(Statement* statement, const std::string& database);

// The modes of an sql_mode value, as the server expands them: "A,B" is
// {"A","B"}, and a combination mode (ANSI, ORACLE, ...) adds the modes that
// change quoting which it stands for.
std::vector<std::string> SqlModeList(const std::string& modes);

// The session's sql_mode as a script's own SET statements change it, and so
// how quotes read. The modes before the first such SET are taken to change
// no quoting (the restore session's are the server's, less backslashes off).
class SessionModes {
 public:
  // Follows a SET statement (any other leaves the modes as they are):
  // sql_mode set to a literal, to @@sql_mode less a mode (REPLACE) or
  // plus some (CONCAT), or to a user variable that saved @@sql_mode
  // before; a value of another form leaves the modes as they are.
  void Follow(const Statement& statement);

  const std::vector<std::string>& modes() const { return modes_; }
  const QuoteRules& rules() const { return rules_; }

 private:
  bool Evaluate(const std::string& value, std::vector<std::string>* modes) const;

  std::vector<std::string> modes_;
  std::map<std::string, std::vector<std::string>> saved_;  // by user variable
  QuoteRules rules_;
};
