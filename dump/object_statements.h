// The statements a full-schema script writes around the server's own
// definitions: the table statement on one line, views and sequences made
// repeatable, and the session each stored program was created in.
#pragma once

#include <string>

// The first line of a full-schema script: the one every script starts with,
// and NO_AUTO_VALUE_ON_ZERO, so that a 0 in an auto-increment column is
// restored as 0 instead of taking the next number (the statement without
// its ';'). Like the other, it holds no backslash.
extern const char kFullSchemaSessionSettings[];

// The server's "CREATE TABLE `t` (\n  ...\n) ENGINE=..." as
// "CREATE TABLE IF NOT EXISTS `t` (...) ENGINE=..." on one line: each line
// break outside quotes goes with the indentation after it (a space stays
// between parts, none after "(" or before ")"); a line break inside a
// string literal is written as \n or \r (the server writes them so
// already); inside a quoted name it stays, as a name holds it. Expects the
// backslash escapes of a session without NO_BACKSLASH_ESCAPES or
// ANSI_QUOTES. False when shown is no CREATE TABLE statement.
bool OneLineTableStatement(const std::string& shown, std::string* statement);

// "CREATE <rest>" as "CREATE OR REPLACE <rest>"; false when shown does not
// start with "CREATE ".
bool WithOrReplace(const std::string& shown, std::string* statement);

// "CREATE SEQUENCE <rest>" as "CREATE SEQUENCE IF NOT EXISTS <rest>";
// false when shown does not start so.
bool SequenceIfNotExists(const std::string& shown, std::string* statement);

// The delimiter for a statement with a body: ";;", else "$$", "//", ";;1",
// ";;2", ...: the first that occurs nowhere in the statement, so the stock
// client, reading the statement and then the delimiter on a line of its own,
// can end the statement nowhere else, whatever quotes and comments the body
// holds.
std::string ChooseDelimiter(const std::string& statement);

// The session a stored object was created in, as the server shows it.
struct ObjectSession {
  bool hasSqlMode = false;  // views keep none
  std::string sqlMode;
  std::string characterSetClient;
  std::string collationConnection;
  bool hasTimeZone = false;  // events only
  std::string timeZone;
};

// "SET @quorlin_sql_mode=@@sql_mode, @quorlin_client=..., ...[,
// sql_mode='...']": keeps what the script's session had in @quorlin_
// variables and sets the object's sql_mode, in which even the statement that
// drops the object must be read (a package is a word only in ORACLE mode).
std::string ObjectSessionKeeping(const ObjectSession& session);

// "SET character_set_client='...', collation_connection='...'[,
// time_zone='...']": the rest of the object's session, right before its
// statement, whose bytes are in that character set.
std::string ObjectSessionSetting(const ObjectSession& session);

// "SET sql_mode=@quorlin_sql_mode, ...": puts back what the keeping kept.
std::string ObjectSessionClosing(const ObjectSession& session);

// sql_mode without the modes that change how the server shows definitions
// (ANSI_QUOTES, the NO_*_OPTIONS modes, the compatibility modes that imply
// them) and without NO_BACKSLASH_ESCAPES, for the session that reads them;
// every other mode kept in its order.
std::string SqlModeForDefinitions(const std::string& sqlMode);
