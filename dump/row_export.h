// The rows of one table, read from the server as they arrive and copied into
// the script one line per row, with progress on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "dump/dump_context.h"
#include "output/script_output.h"

// The progress line after rowsWritten rows: "formating record N\tfrom T\r".
std::string ProgressLine(uint64_t rowsWritten, uint64_t total);

// The row total the progress line shows: the table's row count capped by the
// limit text (empty: no limit).
uint64_t CappedRowTotal(uint64_t count, const std::string& limit);

// Runs query (with tableReference counted first, in the run's snapshot, for
// the progress total) and writes every row's fields and a line end to output.
// With a composed select (openingLength > 0) every row is an insert
// statement: CR and LF in its rendered values are written as \r and \n, and
// a NULL field means a value too long to render, whose row is reported and
// left out. False, after its messages, when the query fails, a row cannot be
// rendered, or the stream ends early.
bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& table, size_t openingLength);
