#include "dump/table_script.h"

#include <cctype>

#include "log/error_log.h"
#include "log/log_file.h"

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

std::string WriteTableStructure(DumpContext& context, ScriptOutput& output, const std::string& database,
                                const std::string& table) {
  DbConnection& connection = context.connection;
  const bool logEnabled = context.settings.logEnabled;
  const std::string query = "SHOW COLUMNS FROM " + QuoteIdentifier(table) + " FROM " + QuoteIdentifier(database);

  const bool ran = connection.RunQuery(query, true);
  if (ran && connection.currentRow == nullptr) {
    // A listing without columns cannot describe the table; treat it as failed.
    LogRunError("ERROR QUERY: " + query);
  }
  if (!ran || connection.currentRow == nullptr) {
    if (logEnabled) WriteLogLine("ERROR EXECUTE QUERY:\t " + query, kProcessLogName);
    return "";
  }
  if (logEnabled) WriteLogLine("EXECUTE QUERY:\t" + query, kProcessLogName);

  const std::string opening = "INSERT IGNORE " + QuoteIdentifier(table) + " VALUES (";
  std::string definitions;
  std::string expression;
  const int32_t count = connection.rowCount;
  int32_t index = 0;
  for (MYSQL_ROW row = connection.currentRow; row != nullptr;
       row = connection.currentRow = mysql_fetch_row(connection.currentResult), ++index) {
    const unsigned long* lengths = mysql_fetch_lengths(connection.currentResult);
    const std::string column(row[0] ? row[0] : "", row[0] ? lengths[0] : 0);
    const std::string type(row[1] ? row[1] : "", row[1] ? lengths[1] : 0);
    if (index > 0) {
      definitions += ',';
      expression += ',';
    }
    definitions += QuoteIdentifier(column) + " " + type;
    const std::string literal = index == 0 ? opening : ",";
    expression += "CONCAT('" + EscapeStringLiteral(literal) + "'," + RenderColumnValue(column, type);
    if (index >= count - 1) expression += ",');'";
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
