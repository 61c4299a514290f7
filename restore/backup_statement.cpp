#include "restore/backup_statement.h"

#include <algorithm>
#include <vector>

#include "restore/script_reader.h"
#include "restore/sql_tokens.h"

namespace {

using Token = Tokens::Token;
using Type = Tokens::Type;

// The object a statement creates or drops: its kind as DROP spells it
// ("TRIGGER", "PACKAGE BODY", "VIEW" ...) and its name without database.
struct NamedObject {
  enum class Role { kNone, kCreate, kDrop };
  Role role = Role::kNone;
  std::string kind;
  std::string name;
};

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

// Reads an object name at the tokens' position ("name" or "db.name") into
// *name (without its database), leaving *after the token that follows it;
// false when there is none, or when its database is not database.
bool ReadObject(const std::string& text, Tokens& tokens, const std::string& database, Token* after,
                std::string* name = nullptr) {
  const Token first = tokens.Next();
  if (!IsName(text, first)) return false;
  Token last = first;
  Token next = tokens.Next();
  if (tokens.IsPunct(next, '.')) {
    last = tokens.Next();
    if (!IsName(text, last) || NameOf(text, first) != database) return false;
    next = tokens.Next();
  }
  if (name) *name = NameOf(text, last);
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

// The kind of stored program that word (read already) starts: TRIGGER,
// FUNCTION, PROCEDURE, EVENT, PACKAGE or PACKAGE BODY, into *kind.
bool ReadProgramKind(Tokens& tokens, const Token& word, std::string* kind) {
  for (const char* name : {"TRIGGER", "FUNCTION", "PROCEDURE", "EVENT", "PACKAGE"}) {
    if (!tokens.IsWord(word, name)) continue;
    *kind = name;
    Tokens probe = tokens;
    if (*kind == "PACKAGE" && probe.IsWord(probe.Next(), "BODY")) {
      tokens.SkipTo(probe.at());
      *kind = "PACKAGE BODY";
    }
    return true;
  }
  return false;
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
// CREATE SEQUENCE IF NOT EXISTS name ... *object: what it creates.
bool IsCreateOfAnObject(const std::string& text, Tokens& tokens, const std::string& database, NamedObject* object) {
  Token next = tokens.Next();
  bool replace = false;
  if (tokens.IsWord(next, "OR")) {
    if (!tokens.IsWord(tokens.Next(), "REPLACE")) return false;
    replace = true;
    next = tokens.Next();
  }
  Token after;
  if (tokens.IsWord(next, "SEQUENCE")) {
    object->kind = "SEQUENCE";
    return tokens.IsWord(tokens.Next(), "IF") && tokens.IsWord(tokens.Next(), "NOT") &&
           tokens.IsWord(tokens.Next(), "EXISTS") && ReadObject(text, tokens, database, &after, &object->name);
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
    object->kind = "VIEW";
    return replace && ReadObject(text, tokens, database, &after, &object->name);
  }
  if (tokens.IsWord(next, "AGGREGATE")) next = tokens.Next();
  if (!ReadProgramKind(tokens, next, &object->kind)) return false;
  if (!ReadObject(text, tokens, database, &after, &object->name)) return false;
  if (object->kind != "TRIGGER") return true;
  // BEFORE|AFTER INSERT|UPDATE|DELETE ON table
  if (!tokens.IsWord(after, "BEFORE") && !tokens.IsWord(after, "AFTER")) return false;
  tokens.Next();
  if (!tokens.IsWord(tokens.Next(), "ON")) return false;
  return ReadObject(text, tokens, database, &after);
}

// DROP TRIGGER|EVENT|FUNCTION|PROCEDURE|PACKAGE [BODY] IF EXISTS name, alone.
bool IsDropOfAnObject(const std::string& text, Tokens& tokens, const std::string& database, NamedObject* object) {
  if (!ReadProgramKind(tokens, tokens.Next(), &object->kind)) return false;
  if (!tokens.IsWord(tokens.Next(), "IF") || !tokens.IsWord(tokens.Next(), "EXISTS")) return false;
  Token after;
  return ReadObject(text, tokens, database, &after, &object->name) && after.type == Type::kEnd;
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

// Whether statement is one the backup writes, every object it names
// unqualified or in database; *object: what it creates or drops.
bool IsBackupStatement(const Statement& statement, const std::string& database, NamedObject* object) {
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
  if (tokens.IsWord(verb, "CREATE")) {
    object->role = NamedObject::Role::kCreate;
    return IsCreateOfAnObject(text, tokens, database, object);
  }
  // What stands alone must be all there to be seen alone.
  if (statement.cut) return false;
  if (tokens.IsWord(verb, "DROP")) {
    object->role = NamedObject::Role::kDrop;
    return IsDropOfAnObject(text, tokens, database, object);
  }
  if (tokens.IsWord(verb, "SELECT")) return IsSetval(text, tokens, database);
  return false;
}

// A reader's source that keeps the reason it failed with.
class WatchedSource : public ScriptSource {
 public:
  explicit WatchedSource(ScriptSource& source) : source_(source) {}
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    if (source_.Read(buffer, size, got, reason)) return true;
    failure_ = *reason;
    return false;
  }
  const std::string& failure() const { return failure_; }

 private:
  ScriptSource& source_;
  std::string failure_;
};

}  // namespace

std::string FirstWords(const std::string& text) {
  size_t end = 0;
  for (int words = 0; words < 4 && end < text.size(); ++words) {
    while (end < text.size() && sql_tokens::IsBlank(text[end])) ++end;
    while (end < text.size() && !sql_tokens::IsBlank(text[end])) ++end;
  }
  return text.substr(0, std::min<size_t>(end, 80));
}

bool BackupStatementJudge::Refuse(uint64_t line, const std::string& words, std::string* problem) {
  *problem = "line " + std::to_string(line) + ": not a statement of a backup: " + words;
  return false;
}

bool BackupStatementJudge::Judge(const Statement& statement, std::string* problem) {
  const Statement::Kind kind = statement.kind;
  if (kind == Statement::Kind::kCreateDatabase && database_.empty()) database_ = statement.name;
  // CREATE DATABASE and USE name the script's own database (-i renames
  // them); everything else must lie in the database the rows go to.
  const bool namesItsDatabase = kind == Statement::Kind::kCreateDatabase || kind == Statement::Kind::kUse;
  NamedObject object;
  if (!IsBackupStatement(statement, namesItsDatabase || into_.empty() ? database_ : into_, &object)) {
    return Refuse(statement.line, FirstWords(statement.text), problem);
  }
  if (!dropWords_.empty()) {
    // Only the SET lines and DELIMITER of the object's block come between
    // its DROP and its CREATE, which names what the DROP named.
    const bool between = kind == Statement::Kind::kDelimiter ||
                         (kind == Statement::Kind::kOther && !statement.variables.empty());
    if (object.role == NamedObject::Role::kCreate) {
      if (object.kind != dropKind_ || object.name != dropName_) return Refuse(dropLine_, dropWords_, problem);
      dropWords_.clear();
    } else if (!between) {
      return Refuse(dropLine_, dropWords_, problem);
    }
  }
  if (object.role == NamedObject::Role::kDrop) {
    dropLine_ = statement.line;
    dropWords_ = FirstWords(statement.text);
    dropKind_ = object.kind;
    dropName_ = object.name;
  }
  return true;
}

bool BackupStatementJudge::Finish(std::string* problem) {
  return dropWords_.empty() || Refuse(dropLine_, dropWords_, problem);
}

bool CheckBackupStatements(ScriptSource& source, const std::string& name, const std::string& intoDatabase,
                           const ReadLimits& limits, std::string* problem, bool* unreadable) {
  WatchedSource watched(source);
  ScriptReader reader(watched, limits);
  BackupStatementJudge judge(intoDatabase);
  Statement statement;
  std::string reason;
  *unreadable = false;
  for (;;) {
    bool atEnd = false;
    const bool read = reader.Next(&statement, &atEnd, &reason);
    const bool judged = read && (atEnd ? judge.Finish(&reason) : judge.Judge(statement, &reason));
    if (judged && atEnd) return true;
    if (judged) continue;
    // A damaged entry is told as damaged, not by the line its damage
    // spoilt: the rest is read through for its CRC and size.
    std::vector<char> rest(64 * 1024);
    size_t got = 1;
    while (watched.failure().empty() && got > 0) watched.Read(rest.data(), rest.size(), &got, problem);
    *unreadable = !watched.failure().empty();
    *problem = *unreadable ? name + ": " + watched.failure() : name + " " + reason;
    return false;
  }
}
