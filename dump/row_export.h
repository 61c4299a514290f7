// The rows of one table, read from the server as they arrive and copied into
// the script one line per row, with progress on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "dump/dump_context.h"
#include "dump/table_script.h"
#include "output/script_output.h"

// The progress line after rowsWritten rows: "formating record N\tfrom T\r".
std::string ProgressLine(uint64_t rowsWritten, uint64_t total);

// The row total the progress line shows: the table's row count capped by the
// limit text (empty: no limit).
uint64_t CappedRowTotal(uint64_t count, const std::string& limit);

// Writes every row of result to output as ExportTableRows does, the first
// being the table's row firstRow (from 0): its progress lines (after every
// 1000th row) and row numbers count from there. False when a row could not
// be rendered (it is reported and left out); the others are written.
bool WriteRows(QueryResult& result, const RowSelect& select, const std::string& table, uint64_t firstRow,
               uint64_t total, ScriptOutput& output, RunReporter& reporter);

// Clears the progress line once a table's rows are written.
void EndProgress(RunReporter& reporter);

// Runs query, the row select of select (with tableReference counted first, in
// the run's snapshot, for the progress total), and writes every row to output as
// one line. Composed rows are insert statements: CR and LF in their rendered
// values are written as \r and \n, and a NULL field means a value too long
// to render, whose row is reported and left out. Client-quoted rows become
// the same statements, byte for byte, from the plain values. Raw rows are
// their fields as they came. False, after its messages, when the query
// fails, a row cannot be rendered, or the stream ends early; a failed query
// of raw rows adds only its log lines, since the failed listing named and
// failed the table. With the context's other connections, a large table
// of database is read over them in key ranges (ExportSplitRows), with the
// same lines and messages.
bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& database, const std::string& table,
                     const RowSelect& select);
