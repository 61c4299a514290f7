#include "dump/table_script.h"

#include <cctype>
#include <memory>
#include <vector>


std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

std::string EscapeStringLiteral(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // The server reads a backslash in a literal as an escape, so a table name
    // holding one would otherwise name another table in the insert lines.
    if (c == '\'' || c == '\\') escaped += c;
    escaped += c;
  }
  return escaped;
}

bool TypeHoldsNoLineEnds(const std::string& typeText) {
  static const char* const kTypes[] = {"tinyint", "smallint", "mediumint", "bigint", "integer", "int",
                                       "decimal", "numeric", "float", "double", "real",
                                       "datetime", "date", "timestamp", "time", "year"};
  std::string lower;
  for (char c : typeText) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* type : kTypes) {
    const std::string name = type;
    if (lower.compare(0, name.size(), name) != 0) continue;
    const char next = lower.size() > name.size() ? lower[name.size()] : '\0';
    if (next == '\0' || next == '(' || next == ' ') return true;
  }
  return false;
}

std::string RenderColumnValue(const std::string& column, const std::string& typeText) {
  const std::string quoted = "QUOTE(" + QuoteIdentifier(column) + ")";
  if (TypeHoldsNoLineEnds(typeText)) return quoted;
  // QUOTE() leaves CR and LF raw, and the stock client turns CR LF inside a
  // literal into LF when it reads the script line by line.
  return "REPLACE(REPLACE(" + quoted + ", CHAR(13), '\\\\r'), CHAR(10), '\\\\n')";
}

std::string ColumnListingQuery(const std::string& database, const std::string& table) {
  return "SHOW COLUMNS FROM " + QuoteIdentifier(table) + " FROM " + QuoteIdentifier(database);
}

std::string WriteTableStructure(DumpContext& context, ScriptOutput& output, const std::string& database,
                                const std::string& table) {
  const std::string query = ColumnListingQuery(database, table);
  std::unique_ptr<QueryResult> listing = context.connection.Query(query, false);
  struct Column {
    std::string name;
    std::string type;
  };
  std::vector<Column> columns;
  ResultRow row;
  while (listing && listing->Next(&row)) {
    columns.push_back({std::string(row.fields[0] ? row.fields[0] : "", row.fields[0] ? row.lengths[0] : 0),
                       std::string(row.fields[1] ? row.fields[1] : "", row.fields[1] ? row.lengths[1] : 0)});
  }
  // A listing without columns cannot describe the table; it counts as failed.
  if (columns.empty()) {
    context.reporter.Fail("", "ERROR QUERY: " + query, "ERROR EXECUTE QUERY:\t " + query);
    return "";
  }
  context.reporter.ProcessLog("EXECUTE QUERY:\t" + query);

  const std::string opening = "INSERT IGNORE " + QuoteIdentifier(table) + " VALUES (";
  std::string definitions;
  std::string expression;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      definitions += ',';
      expression += ',';
    }
    definitions += QuoteIdentifier(columns[i].name) + " " + columns[i].type;
    const std::string literal = i == 0 ? opening : ",";
    expression += "CONCAT('" + EscapeStringLiteral(literal) + "'," + RenderColumnValue(columns[i].name, columns[i].type);
    if (i + 1 == columns.size()) expression += ",');'";
    expression += ")";
  }

  output.WriteText("CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database) + ";");
  output.EndLine();
  output.WriteText("USE " + QuoteIdentifier(database) + ";");
  output.EndLine();
  output.WriteText("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(table) + " (" + definitions + ");");
  output.EndLine();
  return expression;
}

std::string ComposeRowSelect(const std::string& tableReference, const std::string& selectExpression,
                             const std::string& limit) {
  std::string query = "SELECT ";
  query += selectExpression.empty() ? "*" : selectExpression;
  query += " FROM " + tableReference;
  if (!limit.empty()) query += " LIMIT " + limit;
  return query;
}
