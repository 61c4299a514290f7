#include "restore/backup_statement.h"

#include <algorithm>

#include "restore/script_reader.h"
#include "restore/sql_tokens.h"

namespace {

using Token = Tokens::Token;
using Type = Tokens::Type;

// The name a token stands for: a quoted name decoded, a word as it is.
std::string NameOf(const std::string& text, const Token& token) {
  std::string name;
  if (token.type == Type::kWord) return text.substr(token.begin, token.end - token.begin);
  const char quote = text[token.begin];
  for (size_t i = token.begin + 1; i + 1 < token.end; ++i) {
    name += text[i];
    if (text[i] == quote) ++i;  // a doubled quote is one
  }
  return name;
}

// A name: a word, `...`, or "..." (a name under ANSI_QUOTES, which the
// server writes a package of the ORACLE mode with; nothing else stands
// where a name is).
bool IsName(const std::string& text, const Token& token) {
  return token.type == Type::kWord ||
         (token.type == Type::kQuoted && (text[token.begin] == '`' || text[token.begin] == '"'));
}

// Reads an object name at the tokens' position ("name" or "db.name"),
// leaving *after the token that follows it; false when there is none, or
// when its database is not database.
bool ReadObject(const std::string& text, Tokens& tokens, const std::string& database, Token* after) {
  const Token first = tokens.Next();
  if (!IsName(text, first)) return false;
  Token next = tokens.Next();
  if (tokens.IsPunct(next, '.')) {
    const Token second = tokens.Next();
    if (!IsName(text, second) || NameOf(text, first) != database) return false;
    next = tokens.Next();
  }
  *after = next;
  return true;
}

// Past "DEFINER=`user`@`host`" (or CURRENT_USER) when it comes next; *next
// is the token after it.
void SkipDefiner(const std::string& text, Tokens& tokens, Token* next) {
  if (!tokens.IsWord(*next, "DEFINER")) return;
  tokens.Next();  // '='
  Token user = tokens.Next();
  if (tokens.IsWord(user, "CURRENT_USER")) {
    *next = tokens.Next();
    if (tokens.IsPunct(*next, '(')) {
      tokens.Next();
      *next = tokens.Next();
    }
    return;
  }
  (void)text;
  *next = tokens.Next();
  if (tokens.IsPunct(*next, '@')) {
    tokens.Next();
    *next = tokens.Next();
  }
}

bool IsSetOfABlock(const Statement& statement) {
  for (const SetVariable& variable : statement.variables) {
    if (variable.scope == SetVariable::Scope::kUser) {
      if (variable.name.compare(0, 8, "quorlin_") != 0) return false;
    } else if (variable.scope != SetVariable::Scope::kSession ||
               (variable.name != "sql_mode" && variable.name != "character_set_client" &&
                variable.name != "collation_connection" && variable.name != "time_zone")) {
      return false;
    }
  }
  return !statement.variables.empty();
}

bool IsSettingsLine(const Statement& statement) {
  for (const SetVariable& variable : statement.variables) {
    if (variable.scope != SetVariable::Scope::kSession ||
        (variable.name != "names" && variable.name != "time_zone" && variable.name != "foreign_key_checks" &&
         variable.name != "sql_mode")) {
      return false;
    }
  }
  return true;
}

// CREATE [OR REPLACE] [DEFINER=...] [AGGREGATE] TRIGGER|FUNCTION|PROCEDURE|
// EVENT|PACKAGE [BODY] name ..., a trigger's ON table too; CREATE OR
// REPLACE [ALGORITHM=x] [DEFINER=...] [SQL SECURITY x] VIEW name ...;
// CREATE SEQUENCE IF NOT EXISTS name ...
bool IsCreateOfAnObject(const std::string& text, Tokens& tokens, const std::string& database) {
  Token next = tokens.Next();
  bool replace = false;
  if (tokens.IsWord(next, "OR")) {
    if (!tokens.IsWord(tokens.Next(), "REPLACE")) return false;
    replace = true;
    next = tokens.Next();
  }
  if (tokens.IsWord(next, "SEQUENCE")) {
    if (!tokens.IsWord(tokens.Next(), "IF") || !tokens.IsWord(tokens.Next(), "NOT") ||
        !tokens.IsWord(tokens.Next(), "EXISTS")) {
      return false;
    }
    Token after;
    return ReadObject(text, tokens, database, &after);
  }
  if (tokens.IsWord(next, "ALGORITHM")) {
    tokens.Next();
    tokens.Next();
    next = tokens.Next();
  }
  SkipDefiner(text, tokens, &next);
  if (tokens.IsWord(next, "SQL")) {
    tokens.Next();  // SECURITY
    tokens.Next();
    next = tokens.Next();
  }
  if (tokens.IsWord(next, "VIEW")) {
    Token after;
    return replace && ReadObject(text, tokens, database, &after);
  }
  if (tokens.IsWord(next, "AGGREGATE")) next = tokens.Next();
  const bool trigger = tokens.IsWord(next, "TRIGGER");
  if (tokens.IsWord(next, "PACKAGE")) {
    // PACKAGE BODY, or a package's own name next.
  } else if (!trigger && !tokens.IsWord(next, "FUNCTION") && !tokens.IsWord(next, "PROCEDURE") &&
             !tokens.IsWord(next, "EVENT")) {
    return false;
  }
  Tokens probe = tokens;
  if (tokens.IsWord(next, "PACKAGE") && probe.IsWord(probe.Next(), "BODY")) tokens.SkipTo(probe.at());
  Token after;
  if (!ReadObject(text, tokens, database, &after)) return false;
  if (!trigger) return true;
  // BEFORE|AFTER INSERT|UPDATE|DELETE ON table
  if (!tokens.IsWord(after, "BEFORE") && !tokens.IsWord(after, "AFTER")) return false;
  tokens.Next();
  if (!tokens.IsWord(tokens.Next(), "ON")) return false;
  return ReadObject(text, tokens, database, &after);
}

// DROP TRIGGER|EVENT|FUNCTION|PROCEDURE|PACKAGE [BODY] IF EXISTS name, alone.
bool IsDropOfAnObject(const std::string& text, Tokens& tokens, const std::string& database) {
  Token next = tokens.Next();
  if (tokens.IsWord(next, "PACKAGE")) {
    Tokens probe = tokens;
    if (probe.IsWord(probe.Next(), "BODY")) tokens.SkipTo(probe.at());
  } else if (!tokens.IsWord(next, "TRIGGER") && !tokens.IsWord(next, "EVENT") && !tokens.IsWord(next, "FUNCTION") &&
             !tokens.IsWord(next, "PROCEDURE")) {
    return false;
  }
  if (!tokens.IsWord(tokens.Next(), "IF") || !tokens.IsWord(tokens.Next(), "EXISTS")) return false;
  Token after;
  return ReadObject(text, tokens, database, &after) && after.type == Type::kEnd;
}

// SELECT SETVAL(name, N, 0, N), alone.
bool IsSetval(const std::string& text, Tokens& tokens, const std::string& database) {
  if (!tokens.IsWord(tokens.Next(), "SETVAL") || !tokens.IsPunct(tokens.Next(), '(')) return false;
  Token after;
  if (!ReadObject(text, tokens, database, &after) || !tokens.IsPunct(after, ',')) return false;
  for (int i = 0; i < 3; ++i) {
    Token value = tokens.Next();
    if (tokens.IsPunct(value, '-')) value = tokens.Next();
    if (value.type != Type::kWord) return false;
    for (size_t at = value.begin; at < value.end; ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
    }
    const Token separator = tokens.Next();
    if (!tokens.IsPunct(separator, i < 2 ? ',' : ')')) return false;
  }
  return tokens.Next().type == Type::kEnd;
}

}  // namespace

bool IsBackupStatement(const Statement& statement, const std::string& database) {
  switch (statement.kind) {
    case Statement::Kind::kSetNames: return IsSettingsLine(statement);
    case Statement::Kind::kCreateDatabase:
    case Statement::Kind::kUse: return statement.name == database;
    case Statement::Kind::kCreateTable:
    case Statement::Kind::kInsert:
    case Statement::Kind::kDelimiter: return true;
    case Statement::Kind::kOther: break;
  }
  if (!statement.variables.empty()) return IsSetOfABlock(statement);
  const std::string& text = statement.text;
  const QuoteRules rules;
  Tokens tokens(text, 0, rules);
  const Token verb = tokens.Next();
  if (tokens.IsWord(verb, "CREATE")) return IsCreateOfAnObject(text, tokens, database);
  if (tokens.IsWord(verb, "DROP")) return IsDropOfAnObject(text, tokens, database);
  if (tokens.IsWord(verb, "SELECT")) return IsSetval(text, tokens, database);
  return false;
}

std::string FirstWords(const std::string& text) {
  size_t end = 0;
  for (int words = 0; words < 4 && end < text.size(); ++words) {
    while (end < text.size() && sql_tokens::IsBlank(text[end])) ++end;
    while (end < text.size() && !sql_tokens::IsBlank(text[end])) ++end;
  }
  return text.substr(0, std::min<size_t>(end, 80));
}

bool CheckBackupStatements(ScriptSource& source, const std::string& intoDatabase, size_t maxStatementBytes,
                           std::string* problem) {
  ScriptReader reader(source, maxStatementBytes);
  Statement statement;
  std::string database;
  for (;;) {
    bool atEnd = false;
    if (!reader.Next(&statement, &atEnd, problem)) return false;
    if (atEnd) return true;
    const Statement::Kind kind = statement.kind;
    if (kind == Statement::Kind::kCreateDatabase && database.empty()) database = statement.name;
    // CREATE DATABASE and USE name the script's own database (-i renames
    // them); everything else must lie in the database the rows go to.
    const bool namesItsDatabase = kind == Statement::Kind::kCreateDatabase || kind == Statement::Kind::kUse;
    if (!IsBackupStatement(statement, namesItsDatabase || intoDatabase.empty() ? database : intoDatabase)) {
      *problem = "line " + std::to_string(statement.line) + ": not a statement of a backup: " + FirstWords(statement.text);
      return false;
    }
  }
}
