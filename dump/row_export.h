// The rows of one table, read from the server as they arrive and copied into
// the script one line per row, with progress on standard output.
#pragma once

#include <string>

#include "dump/dump_context.h"
#include "dump/table_script.h"
#include "output/script_output.h"

// Runs query, the row select of select (with tableReference counted first, in
// the run's snapshot, for the progress total), and writes every row to output as
// one line (WriteRows). False, after its messages, when the query
// fails, a row cannot be rendered, or the stream ends early; a failed query
// of raw rows adds only its log lines, since the failed listing named and
// failed the table. With the context's other connections, a large table
// of database is read over them in key ranges (ExportSplitRows), with the
// same lines and messages. With fewRows the rows are read first: a table
// that ends before kSplitLeastRows rows needs no count (it shows no
// progress line and is never split); one that goes on is read again after
// its count, so the lines and messages are the same either way.
bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& database, const std::string& table,
                     const RowSelect& select, bool fewRows = false);
