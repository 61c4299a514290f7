// Whether one script has the shape the tool writes, checked with no server
// (verify mode): the first problem and its line, and what the script holds.
#pragma once

#include <cstdint>
#include <string>

#include "restore/script_source.h"

struct ScriptShape {
  std::string database;  // as its CREATE DATABASE names it
  std::string table;     // as its CREATE TABLE names it; empty without one
  uint64_t rows = 0;     // complete inserts of the table before any problem
  uint64_t bytes = 0;    // script bytes read
  std::string problem;   // "line N: ...", empty when the shape is right
};

// Reads the whole script from source and checks that it is: an optional
// SET NAMES line, CREATE DATABASE (table options may follow its name), USE
// of that database, then either CREATE TABLE, inserts of that table and
// statements that are not inserts (its triggers), or at least one statement
// and no insert (a view, a sequence, routines). DELIMITER lines may come
// anywhere, but the script must end with ';' as its delimiter. Every
// statement is ended by its delimiter and on its own lines, the next one
// starting on the line after it. True when it is; false at the first
// problem (a read error or a CRC mismatch included), with rows and bytes
// counted up to there. Every statement must also be one the backup writes
// (BackupStatementJudge), naming nothing outside the script's database, or
// intoDatabase when it is not empty (a restore under -i): a problem
// "line N: not a statement of a backup: " + its first words. Holds at most
// the head of a long statement, and one longer than any server takes is a
// problem.
bool CheckScriptShape(ScriptSource& source, ScriptShape* shape, const std::string& intoDatabase = "");
