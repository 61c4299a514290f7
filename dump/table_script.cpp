#include "dump/table_script.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "dump/schema_objects.h"

std::string RenderColumnValue(const ColumnInfo& column) {
  const std::string name = QuoteIdentifier(column.name);
  // QUOTE() of a NULL in a utf16 or utf32 column gives the word NULL in that
  // character set, and a latin1 value beside a table name beyond Latin-1 is
  // an illegal mix of collations; in utf8mb4 neither happens.
  if (column.character) return "QUOTE(CONVERT(" + name + " USING utf8mb4))";
  // The server writes a FLOAT with 6 significant digits.
  if (column.type.compare(0, 5, "float") == 0) return "QUOTE(CAST(" + name + " AS DOUBLE))";
  return "QUOTE(" + name + ")";
}

std::string PlainColumnValue(const ColumnInfo& column) {
  const std::string name = QuoteIdentifier(column.name);
  // The connection's character set is utf8mb4, so character columns arrive
  // converted as CONVERT() would; a NULL arrives as a NULL in every set.
  if (column.type.compare(0, 5, "float") == 0) return "CAST(" + name + " AS DOUBLE)";
  return name;
}

std::string ColumnListingQuery(const std::string& database, const std::string& table) {
  return "SHOW FULL COLUMNS FROM " + QuoteIdentifier(table) + " FROM " + QuoteIdentifier(database);
}

namespace {

std::string FieldText(const ResultRow& row, unsigned i) {
  return i < row.count && row.fields[i] ? std::string(row.fields[i], row.lengths[i]) : std::string();
}

}  // namespace

RowSelect WriteTableStructure(DumpContext& context, ScriptOutput& output, const std::string& database,
                              const std::string& table, const std::vector<ColumnInfo>& listed) {
  std::vector<ColumnInfo> columns = listed;
  if (columns.empty()) {
    const std::string query = ColumnListingQuery(database, table);
    std::unique_ptr<QueryResult> listing = context.connection.Query(query, false);
    ResultRow row;
    // Field, Type, Collation (NULL for numbers, dates and binary strings),
    // Null, Key, Default, Extra, ...
    while (listing && listing->Next(&row)) {
      columns.push_back(DescribeColumn(FieldText(row, 0), FieldText(row, 1),
                                       row.count > 2 && row.fields[2] != nullptr, FieldText(row, 6)));
    }
    // A listing without columns cannot describe the table; it counts as failed.
    if (columns.empty()) {
      const std::string reason = listing ? "the listing holds no column" : context.connection.LastError();
      context.reporter.Fail("Not read table " + table + ": " + reason, QueryErrorLine(query, reason),
                            "ERROR EXECUTE QUERY:\t " + query);
      return {};
    }
    context.reporter.ProcessLog("EXECUTE QUERY:\t" + query);
  }

  std::string definitions;
  for (size_t i = 0; i < columns.size(); ++i) {
    definitions += (i ? "," : "") + QuoteIdentifier(columns[i].name) + " " + columns[i].type;
  }
  std::string createTable = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(table) + " (" + definitions + ")";
  std::string createDatabase = "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database);
  // An invisible column takes a value only when it is named, also in a
  // table created beforehand; with the server's own table statement the
  // generated columns, which compute their values, are left out and the
  // rest named.
  const bool fullSchema = context.settings.fullSchema;
  const bool named = std::any_of(columns.begin(), columns.end(), [fullSchema](const ColumnInfo& column) {
    return column.invisible || (fullSchema && column.generated);
  });
  if (fullSchema) {
    std::string shown;
    if (!ReadDatabaseStatement(context, database, &createDatabase) ||
        !ReadTableStatement(context, database, table, &shown)) {
      return {};
    }
    if (!shown.empty()) createTable = shown;
    columns.erase(std::remove_if(columns.begin(), columns.end(),
                                 [](const ColumnInfo& column) { return column.generated; }),
                  columns.end());
  }
  std::string columnList;
  for (size_t i = 0; named && i < columns.size(); ++i) {
    columnList += (i ? "," : " (") + QuoteIdentifier(columns[i].name);
  }
  if (named) columnList += ")";

  RowSelect select;
  select.form = context.settings.clientQuoting ? RowForm::kClientQuoted : RowForm::kComposed;
  select.opening = "INSERT IGNORE " + QuoteIdentifier(table) + columnList + " VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) select.expression += ',';
    if (select.form == RowForm::kClientQuoted) {
      select.expression += PlainColumnValue(columns[i]);
      continue;
    }
    const std::string literal = i == 0 ? select.opening : ",";
    select.expression += "CONCAT('" + EscapeStringLiteral(literal) + "'," + RenderColumnValue(columns[i]);
    if (i + 1 == columns.size()) select.expression += ",');'";
    select.expression += ")";
  }

  if (context.settings.fullSchema) {
    WriteFullSchemaHead(output, createDatabase, database);
  } else {
    output.WriteText(std::string(kScriptSessionSettings) + ";");
    output.EndLine();
    output.WriteText(createDatabase + ";");
    output.EndLine();
    output.WriteText("USE " + QuoteIdentifier(database) + ";");
    output.EndLine();
  }
  output.WriteText(createTable + ";");
  output.EndLine();
  return select;
}

std::string ComposeRowSelect(const std::string& tableReference, const std::string& selectExpression,
                             const std::string& limit) {
  std::string query = "SELECT ";
  query += selectExpression.empty() ? "*" : selectExpression;
  query += " FROM " + tableReference;
  if (!limit.empty()) query += " LIMIT " + limit;
  return query;
}
