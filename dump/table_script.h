// The SQL of one table's script: the structure statements, and the select
// with which the server composes every row as an insert statement, or sends
// the values that the tool quotes into one.
#pragma once

#include <string>

#include <vector>

#include "dump/column_listing.h"
#include "dump/dump_context.h"
#include "output/script_output.h"
#include "text/sql_text.h"

// The rendered value of one column: QUOTE() of it; a character column
// converted to utf8mb4 first, whatever its own character set; a FLOAT through
// DOUBLE, whose text reads back into the same FLOAT bit for bit.
std::string RenderColumnValue(const ColumnInfo& column);

// The column as the row select names it when the tool does the quoting: the
// column itself, whose value the connection delivers in the bytes that
// RenderColumnValue's QUOTE() encloses; a FLOAT through DOUBLE.
std::string PlainColumnValue(const ColumnInfo& column);

// "SHOW FULL COLUMNS FROM `table` FROM `database`".
std::string ColumnListingQuery(const std::string& database, const std::string& table);

// How the rows of a row select arrive.
enum class RowForm {
  kRaw,           // the listing failed: SELECT *, each field written as it comes
  kComposed,      // one insert statement per row, composed by the server
  kClientQuoted,  // the columns' values, which the tool quotes into the statement
};

// The select list of the row query and what its rows are.
struct RowSelect {
  RowForm form = RowForm::kRaw;
  std::string expression;  // empty for raw rows
  std::string opening;     // "INSERT IGNORE `t` VALUES (", the statement's start the tool composed
};

// Runs the table's column listing, unless listed holds the table's columns
// as its database's listing gave them, writes the preamble and the three structure
// statements to output and returns the row select: client-quoted when the
// context asks for it, else composed. With the context's full schema the
// statements are the full-schema head and the server's own table statement
// (names and types still where the server shows none, as for its own
// temporary tables), and the rows leave generated columns out, naming
// their columns when any column is generated or invisible. Without it the
// rows name their columns when any column is invisible. Raw, with
// nothing written and the failure reported, when the listing (or the
// database or table statement) failed or found no columns.
RowSelect WriteTableStructure(DumpContext& context, ScriptOutput& output, const std::string& database,
                              const std::string& table, const std::vector<ColumnInfo>& listed = {});

// "SELECT <expression or *> FROM <tableReference>[ LIMIT <limit>]".
std::string ComposeRowSelect(const std::string& tableReference, const std::string& selectExpression,
                             const std::string& limit);
