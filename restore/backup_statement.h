// Whether a statement has a shape the backup writes and names nothing
// outside its script's database: the restore runs only such statements.
#pragma once

#include <string>

#include "restore/script_source.h"
#include "restore/statement.h"

// True when statement (classified by the reader) is one the backup writes:
// its settings line, CREATE DATABASE IF NOT EXISTS and USE of database,
// CREATE TABLE IF NOT EXISTS and INSERT IGNORE of a table of it, a SET of
// the variables its blocks keep and set (sql_mode, character_set_client,
// collation_connection, time_zone, its own @quorlin_ variables), a DELIMITER
// line, CREATE OR REPLACE VIEW, CREATE SEQUENCE IF NOT EXISTS, SELECT
// SETVAL, the DROP ... IF EXISTS of a trigger, routine or event, and the
// server's CREATE of one; every object it names unqualified or in database.
// What a view reads or a stored program does is its definition and is not
// judged. database: the script's own (after -i, the new name).
bool IsBackupStatement(const Statement& statement, const std::string& database);

// The first words of a statement for a message: up to four words, at most
// 80 bytes.
std::string FirstWords(const std::string& text);

// The restore's check of a whole script before any of it is sent: reads
// source to its end (for an entry, its CRC and size are checked there) and
// judges every statement with IsBackupStatement, against the database its
// CREATE DATABASE names, or intoDatabase when it is not empty. False at the
// first problem, "line N: reason" in *problem (a statement:
// "line N: not a statement of a backup: " + its first words). Holds one
// statement at a time, of at most maxStatementBytes (0: no limit).
bool CheckBackupStatements(ScriptSource& source, const std::string& intoDatabase, size_t maxStatementBytes,
                           std::string* problem);
