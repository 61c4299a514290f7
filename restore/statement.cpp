/*
 * Turns a statement's text into a typed record by matching fixed prefixes and reading the names
 * and lists behind them. The small readers report failure as npos or false, so a shape that does
 * not fit ends as kOther. The variables gathered from a SET feed SessionModes::Follow, whose quote
 * rules then serve for classifying what comes after, so statements have to be followed in script
 * order. ReadShownTable applies the same key search to a server's CREATE TABLE text.
 */
#include "restore/statement.h"

#include <algorithm>
#include <cstring>

#include "restore/sql_tokens.h"
#include "text/sql_text.h"

namespace {

// Every statement is classified: the prefix's length is known where it is
// written, and the bytes compared in place.
template <size_t N>
bool StartsWith(const std::string& text, size_t at, const char (&prefix)[N]) {
  const size_t n = N - 1;
  // The size is compared with at before the subtraction, which would wrap around for an offset
  // past the end; an at of npos therefore gives false.
  return text.size() >= at && text.size() - at >= n && std::memcmp(text.data() + at, prefix, n) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }


char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Decodes the backquoted identifier starting at text[at] into *name and
// returns the offset after its closing backquote, or npos when there is none.
size_t ReadIdentifier(const std::string& text, size_t at, std::string* name) {
  if (at >= text.size() || text[at] != '`') return std::string::npos;
  name->clear();
  // Byte by byte in place: every insert names its table, mostly in a few bytes.
  const char* data = text.data();
  const size_t size = text.size();
  for (size_t i = at + 1; i < size;) {
    size_t close = i;
    while (close < size && data[close] != '`') ++close;
    if (close == size) return std::string::npos;
    name->append(data + i, close - i);
    // Two backquotes in a row stand for one inside the name: for `a``b` at offset 0, the first
    // pass appends a and a backquote and moves i to 4, the second appends b and returns 6.
    if (close + 1 < size && data[close + 1] == '`') {
      *name += '`';
      i = close + 2;
      continue;
    }
    return close + 1;
  }
  return std::string::npos;
}

const char kCreateDatabase[] = "CREATE DATABASE IF NOT EXISTS ";
const char kCreateTable[] = "CREATE TABLE IF NOT EXISTS ";
const char kInsert[] = "INSERT IGNORE ";
const char kUse[] = "USE ";
const char kSet[] = "SET ";

// Skips a column list "(`a`,`b`)" at text[at]: the offset after its ")",
// or npos when there is none.
size_t SkipColumnList(const std::string& text, size_t at) {
  if (at >= text.size() || text[at] != '(') return std::string::npos;
  std::string column;
  // For (`a`,`b`) at offset 0 the names end at 4 and 8: the comma at 4 moves i to 5, the
  // parenthesis at 8 returns 9. An empty list or a blank between names gives npos.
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

// Whether the definitions list that opens at text[open] declares a primary
// or unique key: as a definition of its own (PRIMARY KEY (...), UNIQUE
// [KEY] ..., CONSTRAINT ... UNIQUE) or as a column's attribute. *close is
// set to the offset after the list's ")" (the text's end when there is none).
bool DeclaresUniqueKey(const std::string& text, size_t open, const QuoteRules& rules, size_t* close = nullptr) {
  // The scan starts behind the opening parenthesis, so depth starts at 1 and the list ends where
  // it falls to 0; the parentheses of decimal(10,2) take it to 2 and back.
  Tokens tokens(text, open + 1, rules);
  int depth = 1;
  bool afterPrimary = false;
  bool key = false;
  for (Tokens::Token token = tokens.Next(); token.type != Tokens::Type::kEnd; token = tokens.Next()) {
    if (tokens.IsPunct(token, '(')) {
      ++depth;
    } else if (tokens.IsPunct(token, ')')) {
      if (--depth == 0) {
        if (close) *close = token.end;
        return key;
      }
    } else if (tokens.IsWord(token, "UNIQUE") || (afterPrimary && tokens.IsWord(token, "KEY"))) {
      // KEY counts only right behind PRIMARY, because alone it also opens a plain index such as
      // KEY `k` (`a`).
      key = true;
    }
    afterPrimary = tokens.IsWord(token, "PRIMARY");
  }
  if (close) *close = text.size();
  return key;
}

// The assignments of "SET a=1, @b=2, NAMES x": split at the commas outside
// quotes and parentheses. False for a SET that sets no variables (SET
// PASSWORD, SET ROLE, SET STATEMENT ... FOR, SET TRANSACTION ...).
bool ReadSetVariables(const std::string& text, const QuoteRules& rules, std::vector<SetVariable>* variables) {
  variables->clear();
  Tokens tokens(text, sizeof kSet - 1, rules);
  const Tokens::Token first = tokens.Next();
  for (const char* word : {"PASSWORD", "ROLE", "DEFAULT", "STATEMENT", "TRANSACTION"}) {
    if (tokens.IsWord(first, word)) return false;
  }
  size_t begin = sizeof kSet - 1;
  int depth = 0;
  Tokens split(text, begin, rules);
  for (;;) {
    const Tokens::Token token = split.Next();
    // The end of the text closes the last assignment as a comma does the others. A return of true
    // therefore leaves at least one variable, which ClassifyStatement relies on when it reads
    // variables[0].
    const bool end = token.type == Tokens::Type::kEnd;
    if (split.IsPunct(token, '(')) ++depth;
    if (split.IsPunct(token, ')')) --depth;
    // Commas inside a call are passed over: in SET sql_mode=REPLACE(@@sql_mode,'ANSI','') depth is
    // 1 at both, so it stays one assignment.
    if (!end && !(depth == 0 && split.IsPunct(token, ','))) continue;
    const size_t stop = end ? text.size() : token.begin;
    const std::string assignment = Trimmed(text, begin, stop);
    SetVariable variable;
    size_t nameBegin = 0;
    // The form with two signs is tested first because the test for a single @ would match it as
    // well. Without a scope prefix, as in @@sql_mode, the default kSession stays.
    if (StartsWith(assignment, 0, "@@")) {
      nameBegin = 2;
      for (const auto& [prefix, scope] : {std::make_pair("session.", SetVariable::Scope::kSession),
                                          std::make_pair("local.", SetVariable::Scope::kSession),
                                          std::make_pair("global.", SetVariable::Scope::kGlobal)}) {
        bool match = assignment.size() >= nameBegin + std::strlen(prefix);
        for (size_t i = 0; match && i < std::strlen(prefix); ++i) match = Lower(assignment[nameBegin + i]) == prefix[i];
        if (match) {
          nameBegin += std::strlen(prefix);
          variable.scope = scope;
          break;
        }
      }
    } else if (StartsWith(assignment, 0, "@")) {
      nameBegin = 1;
      variable.scope = SetVariable::Scope::kUser;
    } else {
      Tokens words(assignment, 0, rules);
      const Tokens::Token word = words.Next();
      if (words.IsWord(word, "GLOBAL") || words.IsWord(word, "SESSION") || words.IsWord(word, "LOCAL")) {
        if (words.IsWord(word, "GLOBAL")) variable.scope = SetVariable::Scope::kGlobal;
        nameBegin = word.end;
      } else if (words.IsWord(word, "NAMES")) {
        variable.name = "names";
        variable.value = Trimmed(assignment, word.end, assignment.size());
        variables->push_back(std::move(variable));
        if (end) return true;
        begin = token.end;
        continue;
      }
    }
    size_t equals = assignment.find('=', nameBegin);
    if (equals == std::string::npos) equals = assignment.size();
    size_t nameEnd = equals;
    // For @a := 1 equals is 4 and the colon at 3 moves nameEnd to 3, so the name is a and the
    // value 1.
    if (nameEnd > nameBegin && assignment[nameEnd - 1] == ':') --nameEnd;  // ":="
    variable.name = Trimmed(assignment, nameBegin, nameEnd);
    // System variable names are lowered so that Follow can compare them with sql_mode directly; a
    // user variable keeps its spelling, which is the key its saved modes are found by.
    if (variable.scope != SetVariable::Scope::kUser) {
      for (char& c : variable.name) c = Lower(c);
    }
    variable.value = equals < assignment.size() ? Trimmed(assignment, equals + 1, assignment.size()) : "";
    variables->push_back(std::move(variable));
    if (end) return true;
    begin = token.end;
  }
}

}  // namespace

// The text, cut and last must be set before the call. A branch sets kind only once the whole shape
// it needs has matched, so a failure halfway leaves kOther.
void ClassifyStatement(Statement* statement, const QuoteRules& rules) {
  const std::string& text = statement->text;
  statement->kind = Statement::Kind::kOther;
  statement->valuesOffset = 0;
  statement->uniqueKey = false;
  statement->variables.clear();
  size_t end;
  if (StartsWith(text, 0, kInsert)) {
    end = ReadIdentifier(text, sizeof kInsert - 1, &statement->name);
    // The column list is optional. end is the blank before it, so the list opens at end + 1; a
    // list that does not parse makes end npos and fails the test below.
    if (end != std::string::npos && StartsWith(text, end, " (`")) end = SkipColumnList(text, end + 1);
    // A cut statement's text stops in the middle, so its real last byte comes from last. Otherwise
    // text.back() has a byte to read, since the prefix matched.
    const char last = statement->cut ? statement->last : text.back();
    if (end != std::string::npos && StartsWith(text, end, " VALUES (") && last == ')') {
      statement->kind = Statement::Kind::kInsert;
      // The matched piece is nine bytes, a blank first and the parenthesis last. In INSERT IGNORE
      // `t` VALUES (1) the name ends at 17, so valuesOffset is 25, the parenthesis.
      statement->valuesOffset = end + 8;
    }
  } else if (StartsWith(text, 0, kSet) && !statement->cut) {
    if (ReadSetVariables(text, rules, &statement->variables) && statement->variables[0].name == "names" &&
        StartsWith(text, 0, "SET NAMES ")) {
      statement->kind = Statement::Kind::kSetNames;
    }
  } else if (StartsWith(text, 0, kCreateDatabase)) {
    if (DatabaseNameEnd(text, &statement->name) != std::string::npos) {
      statement->kind = Statement::Kind::kCreateDatabase;
    }
  } else if (StartsWith(text, 0, kUse)) {
    end = ReadIdentifier(text, sizeof kUse - 1, &statement->name);
    if (end == text.size()) statement->kind = Statement::Kind::kUse;
  } else if (StartsWith(text, 0, kCreateTable)) {
    end = ReadIdentifier(text, sizeof kCreateTable - 1, &statement->name);
    if (end != std::string::npos && StartsWith(text, end, " (")) {
      statement->kind = Statement::Kind::kCreateTable;
      statement->uniqueKey = DeclaresUniqueKey(text, end + 1, rules);
    }
  }
  // A branch may have filled name before its shape failed, and a record used again may still hold
  // an old one.
  if (statement->kind == Statement::Kind::kOther || statement->kind == Statement::Kind::kSetNames) {
    statement->name.clear();
  }
}

// Reads four leading tokens, then the definitions, then the options. uniqueKey can be set while
// known is false, so a caller has to test known first, as LookAtTarget does.
ShownTable ReadShownTable(const std::string& shown) {
  ShownTable table;
  const QuoteRules rules;
  Tokens tokens(shown, 0, rules);
  const Tokens::Token create = tokens.Next();
  const Tokens::Token kind = tokens.Next();
  const Tokens::Token name = tokens.Next();
  const Tokens::Token open = tokens.Next();
  if (!tokens.IsWord(create, "CREATE") || !tokens.IsWord(kind, "TABLE") || name.type != Tokens::Type::kQuoted ||
      !tokens.IsPunct(open, '(')) {
    return table;
  }
  size_t close = 0;
  table.uniqueKey = DeclaresUniqueKey(shown, open.begin, rules, &close);
  // The table's options follow its definitions: ENGINE=NAME among them.
  Tokens options(shown, close, rules);
  for (Tokens::Token token = options.Next(); token.type != Tokens::Type::kEnd; token = options.Next()) {
    if (!options.IsWord(token, "ENGINE")) continue;
    Tokens::Token value = options.Next();
    if (options.IsPunct(value, '=')) value = options.Next();
    if (value.type == Tokens::Type::kWord) {
      table.known = true;
      table.engine = shown.substr(value.begin, value.end - value.begin);
    }
    break;
  }
  return table;
}

void RewriteDatabaseName(Statement* statement, const std::string& database) {
  if (statement->kind == Statement::Kind::kCreateDatabase) {
    std::string name;
    // The tail keeps its leading blank, so a character set behind the name survives the change.
    // The name is parsed again from text, so kind must still fit text: on npos substr would throw.
    const std::string tail = statement->text.substr(DatabaseNameEnd(statement->text, &name));
    statement->text = kCreateDatabase + QuoteIdentifier(database) + tail;
  } else if (statement->kind == Statement::Kind::kUse) {
    statement->text = kUse + QuoteIdentifier(database);
  } else {
    return;
  }
  statement->name = database;
}

std::vector<std::string> SqlModeList(const std::string& modes) {
  // The combination modes whose expansion holds ANSI_QUOTES.
  static const char* const kQuoting[] = {"ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"};
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= modes.size()) {
    size_t end = modes.find(',', start);
    if (end == std::string::npos) end = modes.size();
    std::string mode = Trimmed(modes, start, end);
    for (char& c : mode) c = Upper(c);
    start = end + 1;
    if (mode.empty()) continue;
    for (const char* combination : kQuoting) {
      if (mode == combination) list.push_back("ANSI_QUOTES");
    }
    list.push_back(std::move(mode));
  }
  return list;
}

namespace {

bool EqualsIgnoringCase(const std::string& text, const char* word) {
  const size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Upper(text[i]) != Upper(word[i])) return false;
  }
  return true;
}

// The arguments of "NAME(a, b, ...)" when value is that call, each trimmed.
bool CallArguments(const std::string& value, const char* name, std::vector<std::string>* arguments) {
  const size_t n = std::strlen(name);
  // The shortest call is the name and its two parentheses, n + 2 bytes, which also guards the read
  // of value[n]. A blank before the parenthesis is no match.
  if (value.size() < n + 2 || !EqualsIgnoringCase(value.substr(0, n), name) || value[n] != '(' ||
      value.back() != ')') {
    return false;
  }
  arguments->clear();
  const QuoteRules rules;
  Tokens tokens(value, n + 1, rules);
  size_t begin = n + 1;
  int depth = 1;
  for (Tokens::Token token = tokens.Next(); token.type != Tokens::Type::kEnd; token = tokens.Next()) {
    if (tokens.IsPunct(token, '(')) ++depth;
    const bool close = tokens.IsPunct(token, ')') && --depth == 0;
    if (close || (depth == 1 && tokens.IsPunct(token, ','))) {
      arguments->push_back(Trimmed(value, begin, token.begin));
      begin = token.end;
      // The call must end the value: in CONCAT(a)+(b) its parenthesis closes early and the answer
      // is false. CONCAT() yields one empty argument, which Evaluate refuses.
      if (close) return token.end == value.size();
    }
  }
  return false;
}

// The text of a '...' literal (doubled quotes and backslash escapes undone).
bool LiteralText(const std::string& value, std::string* text) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return false;
  text->clear();
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // The escaping byte is skipped and the next one taken as it is, so 'it''s' gives it's. The
    // size test keeps i off the closing quote.
    if ((value[i] == '\\' || value[i] == '\'') && i + 2 < value.size()) ++i;
    *text += value[i];
  }
  return true;
}

}  // namespace

// Tries the forms in turn and calls itself for the arguments of a call. On false *modes may
// already be changed, which is why Follow evaluates into a list of its own.
bool SessionModes::Evaluate(const std::string& value, std::vector<std::string>* modes) const {
  std::string literal;
  std::vector<std::string> arguments;
  if (LiteralText(value, &literal)) {
    *modes = SqlModeList(literal);
  } else if (EqualsIgnoringCase(value, "@@sql_mode") || EqualsIgnoringCase(value, "@@session.sql_mode")) {
    *modes = modes_;
  } else if (value.size() > 1 && value[0] == '@' && value[1] != '@') {
    // The key is the name without its @, as Follow stored it. A variable with no saved modes
    // counts as an empty list, not as a failure.
    const auto saved = saved_.find(value.substr(1));
    *modes = saved == saved_.end() ? std::vector<std::string>() : saved->second;
  } else if (CallArguments(value, "REPLACE", &arguments)) {
    std::string removed;
    if (arguments.size() != 3 || !LiteralText(arguments[1], &removed) || !Evaluate(arguments[0], modes)) return false;
    for (const std::string& mode : SqlModeList(removed)) {
      modes->erase(std::remove(modes->begin(), modes->end(), mode), modes->end());
    }
  } else if (CallArguments(value, "CONCAT", &arguments)) {
    modes->clear();
    // Lists are joined instead of strings, so the comma that opens ',ANSI_QUOTES' only makes an
    // empty mode, which SqlModeList drops.
    for (const std::string& argument : arguments) {
      std::vector<std::string> part;
      if (!Evaluate(argument, &part)) return false;
      modes->insert(modes->end(), part.begin(), part.end());
    }
  } else {
    return false;
  }
  return true;
}

// Assignments are taken in order: SET @old=@@sql_mode, sql_mode='ANSI' saves the modes before they
// change, and a later sql_mode=@old brings them back. A GLOBAL assignment is passed over.
void SessionModes::Follow(const Statement& statement) {
  for (const SetVariable& variable : statement.variables) {
    if (variable.scope == SetVariable::Scope::kUser) {
      if (EqualsIgnoringCase(variable.value, "@@sql_mode") || EqualsIgnoringCase(variable.value, "@@session.sql_mode")) {
        saved_[variable.name] = modes_;
      }
    } else if (variable.scope == SetVariable::Scope::kSession && variable.name == "sql_mode") {
      std::vector<std::string> modes;
      if (Evaluate(variable.value, &modes)) modes_ = std::move(modes);
    }
  }
  // Both flags are derived anew from modes_, so a mode that was dropped also switches its flag
  // off.
  const auto has = [this](const char* mode) { return std::find(modes_.begin(), modes_.end(), mode) != modes_.end(); };
  rules_.noBackslashEscapes = has("NO_BACKSLASH_ESCAPES");
  rules_.ansiQuotes = has("ANSI_QUOTES");
}
