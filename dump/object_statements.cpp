/*
 * Builds SQL text purely from strings: it reshapes the definitions a server shows, picks a
 * delimiter for them, and writes the SET statements around a stored object. The rewriting
 * functions test the opening words first and leave the output untouched when they return false.
 * The keeping and closing statements share the @quorlin_ variables, so the keeping must run first,
 * in the same session.
 */
#include "dump/object_statements.h"

#include "text/sql_text.h"

const char kFullSchemaSessionSettings[] =
    "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
    "sql_mode=CONCAT(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''),',NO_AUTO_VALUE_ON_ZERO')";

namespace {

// A text shorter than the prefix compares unequal, so it needs no length check.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool IsIndent(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool OneLineTableStatement(const std::string& shown, std::string* statement) {
  static const std::string kShownStart = "CREATE TABLE ";
  if (!StartsWith(shown, kShownStart)) return false;
  std::string& out = *statement;
  out = "CREATE TABLE IF NOT EXISTS ";
  char quote = 0;
  for (size_t i = kShownStart.size(); i < shown.size(); ++i) {
    const char c = shown[i];
    if (quote) {
      // An escaped pair is copied whole, so the quote in \' does not end the literal. Backslash is
      // an ordinary byte inside backticks.
      if (quote != '`' && c == '\\' && i + 1 < shown.size()) {
        out += c;
        out += shown[++i];
        continue;
      }
      if (quote != '`' && (c == '\n' || c == '\r')) {
        out += c == '\n' ? "\\n" : "\\r";
        continue;
      }
      // A doubled quote, as in 'it''s', closes here and reopens at the next byte, so it needs no
      // case of its own.
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\n' || c == '\r') {
      while (i + 1 < shown.size() && (IsIndent(shown[i + 1]) || shown[i + 1] == '\n' || shown[i + 1] == '\r')) ++i;
      const bool atEnd = i + 1 == shown.size();
      // "(\n  `a` int,\n  `b` int\n) X" becomes "(`a` int, `b` int) X": only the break after the
      // comma leaves a space.
      if (!atEnd && !out.empty() && out.back() != '(' && out.back() != ' ' && shown[i + 1] != ')') out += ' ';
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return true;
}

bool WithOrReplace(const std::string& shown, std::string* statement) {
  if (!StartsWith(shown, "CREATE ")) return false;
  *statement = "CREATE OR REPLACE " + shown.substr(7);
  return true;
}

bool SequenceIfNotExists(const std::string& shown, std::string* statement) {
  static const std::string kStart = "CREATE SEQUENCE ";
  if (!StartsWith(shown, kStart)) return false;
  *statement = kStart + "IF NOT EXISTS " + shown.substr(kStart.size());
  return true;
}

std::string ChooseDelimiter(const std::string& statement) {
  const auto fits = [&](const std::string& delimiter) { return statement.find(delimiter) == std::string::npos; };
  for (const char* candidate : {";;", "$$", "//"}) {
    if (fits(candidate)) return candidate;
  }
  // Ends because a finite statement cannot hold every number; one holding ";;", "$$", "//" and
  // ";;1" gets ";;2".
  for (unsigned n = 1;; ++n) {
    const std::string candidate = ";;" + std::to_string(n);
    if (fits(candidate)) return candidate;
  }
}

std::string ObjectSessionKeeping(const ObjectSession& session) {
  std::string text = "SET ";
  if (session.hasSqlMode) text += "@quorlin_sql_mode=@@sql_mode, ";
  text += "@quorlin_client=@@character_set_client, @quorlin_collation=@@collation_connection";
  if (session.hasTimeZone) text += ", @quorlin_time_zone=@@time_zone";
  // Comes after the old mode is kept, or the closing would put back the object's mode.
  if (session.hasSqlMode) text += ", sql_mode=" + QuoteStringLiteral(session.sqlMode);
  return text;
}

std::string ObjectSessionSetting(const ObjectSession& session) {
  std::string text = "SET character_set_client=" + QuoteStringLiteral(session.characterSetClient) +
                     ", collation_connection=" + QuoteStringLiteral(session.collationConnection);
  if (session.hasTimeZone) text += ", time_zone=" + QuoteStringLiteral(session.timeZone);
  return text;
}

// Needs the same flags as the keeping had; otherwise it reads a variable that the keeping did not
// set.
std::string ObjectSessionClosing(const ObjectSession& session) {
  std::string text = "SET ";
  if (session.hasSqlMode) text += "sql_mode=@quorlin_sql_mode, ";
  text += "character_set_client=@quorlin_client, collation_connection=@quorlin_collation";
  if (session.hasTimeZone) text += ", time_zone=@quorlin_time_zone";
  return text;
}

std::string SqlModeForDefinitions(const std::string& sqlMode) {
  static const char* const kDropped[] = {"NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "NO_FIELD_OPTIONS", "NO_KEY_OPTIONS",
                                         "NO_TABLE_OPTIONS", "MYSQL323", "MYSQL40", "ANSI", "ORACLE", "POSTGRESQL",
                                         "MSSQL", "DB2", "MAXDB"};
  std::string kept;
  size_t start = 0;
  // For "DB2,STRICT_TRANS_TABLES", 23 bytes long, start goes 0, 4, 24 and the loop ends with the
  // second mode kept. An empty input gives one empty piece, which is dropped.
  while (start <= sqlMode.size()) {
    size_t end = sqlMode.find(',', start);
    if (end == std::string::npos) end = sqlMode.size();
    const std::string mode = sqlMode.substr(start, end - start);
    bool dropped = mode.empty();
    for (const char* name : kDropped) dropped = dropped || mode == name;
    if (!dropped) kept += (kept.empty() ? "" : ",") + mode;
    start = end + 1;
  }
  return kept;
}
