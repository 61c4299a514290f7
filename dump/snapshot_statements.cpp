/*
 * Both savepoint statements must name the same savepoint, or the rollback finds none.
 */
#include "dump/snapshot_statements.h"

const char kStartSnapshot[] = "START TRANSACTION WITH CONSISTENT SNAPSHOT";
const char kEndSnapshot[] = "ROLLBACK";
const char kTableSavepoint[] = "SAVEPOINT quorlin_table";
const char kTableRollback[] = "ROLLBACK TO SAVEPOINT quorlin_table";
