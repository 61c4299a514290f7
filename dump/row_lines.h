// The rows of one query result written into a script, one line per row,
// with the progress lines that count them.
#pragma once

#include <cstdint>
#include <string>

#include "db/db_connection.h"
#include "dump/table_script.h"
#include "log/run_reporter.h"
#include "output/script_output.h"

// The row total the progress line shows: the table's row count capped by the
// limit text (empty: no limit).
uint64_t CappedRowTotal(uint64_t count, const std::string& limit);

// Writes every row of result to output in select's form, the first being
// the table's row firstRow (from 0): its progress lines (after every 1000th
// row) and row numbers count from there. Composed rows are insert
// statements: CR and LF in their rendered values are written as \r and \n,
// and a NULL field means a value too long to render, whose row is reported
// and left out. Client-quoted rows become the same statements, byte for
// byte, from the plain values. Raw rows are their fields as they came. False
// when a row could not be rendered (it is reported and left out); the
// others are written.
bool WriteRows(QueryResult& result, const RowSelect& select, const std::string& table, uint64_t firstRow,
               uint64_t total, ScriptOutput& output, RunReporter& reporter);

// Clears the progress line once a table's rows are written.
void EndProgress(RunReporter& reporter);
