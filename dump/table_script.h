// The SQL of one table's script: the structure statements, and the select
// with which the server itself composes every row as an insert statement.
#pragma once

#include <string>

#include "dump/dump_context.h"
#include "output/script_output.h"

// The name as a quoted identifier: backquotes around it, each backquote doubled.
std::string QuoteIdentifier(const std::string& name);

// The text as the body of a single-quoted SQL literal: quotes and backslashes doubled.
std::string EscapeStringLiteral(const std::string& text);

// True when a column of this type text (as SHOW COLUMNS spells it) can hold
// no CR or LF byte, so its rendered value needs no line-end rewriting.
bool TypeHoldsNoLineEnds(const std::string& typeText);

// The rendered value of one column: QUOTE() of it, with CR and LF rewritten as
// \r and \n when the type can hold them, so each row stays one line.
std::string RenderColumnValue(const std::string& column, const std::string& typeText);

// "SHOW COLUMNS FROM `table` FROM `database`".
std::string ColumnListingQuery(const std::string& database, const std::string& table);

// Runs the column listing, writes the three structure statements to output and
// returns the select expression. Empty, with nothing written and the failure
// reported, when the listing failed or found no columns.
std::string WriteTableStructure(DumpContext& context, ScriptOutput& output, const std::string& database,
                                const std::string& table);

// "SELECT <expression or *> FROM <tableReference>[ LIMIT <limit>]".
std::string ComposeRowSelect(const std::string& tableReference, const std::string& selectExpression,
                             const std::string& limit);
