// Whether a statement has a shape the backup writes and names nothing
// outside its script's database: the restore runs only such statements.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "restore/script_reader.h"
#include "restore/script_source.h"
#include "restore/statement.h"

// Enough of a statement to judge it: its verb, names and definer, with
// room to spare (ReadLimits::headBytes of a reader that only judges).
constexpr size_t kJudgedHeadBytes = 64 * 1024;

// The first words of a statement for a message: up to four words, at most
// 80 bytes.
std::string FirstWords(const std::string& text);

// Judges the statements of one script in order. Each must be one the
// backup writes: its settings line, CREATE DATABASE IF NOT EXISTS and USE
// of its database, CREATE TABLE IF NOT EXISTS and INSERT IGNORE of a table
// of it, a SET of the variables its blocks keep and set (sql_mode,
// character_set_client, collation_connection, time_zone, its own @quorlin_
// variables), a DELIMITER line, CREATE OR REPLACE VIEW, CREATE SEQUENCE IF
// NOT EXISTS, SELECT SETVAL, the server's CREATE of a trigger, routine or
// event, and the DROP ... IF EXISTS of the one created next (only SET and
// DELIMITER lines between them); every object it names unqualified or in
// the database. What a view reads or a stored program does is its
// definition and is not judged. A statement the reader cut is judged by its
// head; a SET, DROP or SETVAL must be whole.
class BackupStatementJudge {
 public:
  // intoDatabase: the database the rows go to under -i; empty: the one the
  // script's CREATE DATABASE names.
  explicit BackupStatementJudge(std::string intoDatabase) : into_(std::move(intoDatabase)) {}

  // False at a statement that is not one, "line N: not a statement of a
  // backup: " + its first words in *problem (a DROP's line when what
  // follows it is not its object's CREATE).
  bool Judge(const Statement& statement, std::string* problem);
  // After the script's last statement: false when a DROP has no CREATE after it.
  bool Finish(std::string* problem);

 private:
  static bool Refuse(uint64_t line, const std::string& words, std::string* problem);

  std::string into_;
  std::string database_;
  // The DROP that waits for its object's CREATE (words empty: none).
  uint64_t dropLine_ = 0;
  std::string dropWords_;
  std::string dropKind_;
  std::string dropName_;
};

// The restore's check of a whole script, name, before any of it is sent:
// reads source to its end (for an entry, its CRC and size are checked
// there) and judges every statement. False at the first problem, in
// *problem as a message after "Not restore ": name + " line N: reason" (a
// statement refused, or one the reader cannot read; the rest is still read
// to its end), or, when source fails (*unreadable), name + ": " + its
// reason. Holds no more of a statement than limits say.
bool CheckBackupStatements(ScriptSource& source, const std::string& name, const std::string& intoDatabase,
                           const ReadLimits& limits, std::string* problem, bool* unreadable);
