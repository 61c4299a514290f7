#include "dump/column_listing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <utility>

#include "dump/schema_objects.h"
#include "text/sql_text.h"

ColumnInfo DescribeColumn(const std::string& field, const std::string& type, bool hasCollation,
                          const std::string& extra) {
  ColumnInfo column{field, type, hasCollation};
  const auto has = [&extra](const char* word) { return extra.find(word) != std::string::npos; };
  column.generated = has("VIRTUAL GENERATED") || has("STORED GENERATED") || has("PERSISTENT GENERATED");
  column.invisible = has("INVISIBLE");
  return column;
}

std::string DatabaseColumnsQuery(const std::string& database) {
  // The fields are those the table's own listing shows as Field, Type,
  // Collation and Extra, from the same source. The schema and table names
  // compare case-blind here, so each row's names are matched by their bytes
  // afterwards. Sorting here would cost more than in the client.
  return "SELECT TABLE_SCHEMA,TABLE_NAME,ORDINAL_POSITION,COLUMN_NAME,COLUMN_TYPE,COLLATION_NAME,EXTRA "
         "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
         QuoteStringLiteral(database);
}

namespace {

std::string FieldText(const ResultRow& row, unsigned i) {
  return i < row.count && row.fields[i] ? std::string(row.fields[i], row.lengths[i]) : std::string();
}

}  // namespace

void ListDatabaseColumns(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects) {
  const std::string query = DatabaseColumnsQuery(database);
  std::unique_ptr<QueryResult> listing = context.connection.Query(query, false);
  if (!listing) {
    // Each table's own listing then says what is wrong, if anything is.
    context.reporter.ProcessLog("ERROR EXECUTE QUERY:\t " + query);
    return;
  }
  context.reporter.ProcessLog("EXECUTE QUERY:\t" + query);
  using Numbered = std::vector<std::pair<uint64_t, ColumnInfo>>;  // by ORDINAL_POSITION
  std::unordered_map<std::string, std::pair<ListedObject*, Numbered>> tables;
  for (ListedObject& object : *objects) {
    if (object.kind == ObjectKind::kTable) tables[object.name].first = &object;
  }
  ResultRow row;
  while (listing->Next(&row)) {
    if (row.count < 7 || FieldText(row, 0) != database) continue;
    const auto table = tables.find(FieldText(row, 1));
    if (table == tables.end()) continue;
    table->second.second.emplace_back(
        std::strtoull(FieldText(row, 2).c_str(), nullptr, 10),
        DescribeColumn(FieldText(row, 3), FieldText(row, 4), row.fields[5] != nullptr, FieldText(row, 6)));
  }
  for (auto& [name, table] : tables) {
    Numbered& columns = table.second;
    std::sort(columns.begin(), columns.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& column : columns) table.first->columns.push_back(std::move(column.second));
  }
}
