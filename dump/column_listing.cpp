#include "dump/column_listing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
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

std::vector<ColumnsQuery> DatabaseColumnsQueries(const std::string& database, const std::vector<std::string>& tables) {
  const size_t parts = (tables.size() + kTablesPerColumnsQuery - 1) / kTablesPerColumnsQuery;
  std::vector<ColumnsQuery> queries;
  size_t next = 0;
  for (size_t part = 0; part < parts; ++part) {
    // The fields are those the table's own listing shows as Field, Type,
    // Collation and Extra, from the same source. The names compare
    // case-blind here, so each row's names are matched by their bytes
    // afterwards. Sorting here would cost more than in the client.
    ColumnsQuery query;
    query.text =
        "SELECT TABLE_SCHEMA,TABLE_NAME,ORDINAL_POSITION,COLUMN_NAME,COLUMN_TYPE,COLLATION_NAME,EXTRA "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
        QuoteStringLiteral(database) + " AND TABLE_NAME IN (";
    const size_t end = next + (tables.size() - next) / (parts - part);
    for (size_t i = next; i < end; ++i) {
      query.text += (i > next ? "," : "") + QuoteStringLiteral(tables[i]);
      query.tables.push_back(tables[i]);
    }
    query.text += ")";
    queries.push_back(std::move(query));
    next = end;
  }
  return queries;
}

namespace {

std::string FieldText(const ResultRow& row, unsigned i) {
  return i < row.count && row.fields[i] ? std::string(row.fields[i], row.lengths[i]) : std::string();
}

// One query's answer: its rows as table name, position and column.
struct ListedPart {
  ColumnsQuery query;
  bool ok = false;
  std::vector<std::tuple<std::string, uint64_t, ColumnInfo>> columns = {};
};

void ListPart(DbConnection& connection, const std::string& database, ListedPart* part) {
  std::unique_ptr<QueryResult> listing = connection.Query(part->query.text, false);
  part->ok = listing != nullptr;
  ResultRow row;
  while (listing && listing->Next(&row)) {
    if (row.count < 7 || FieldText(row, 0) != database) continue;
    part->columns.emplace_back(
        FieldText(row, 1), std::strtoull(FieldText(row, 2).c_str(), nullptr, 10),
        DescribeColumn(FieldText(row, 3), FieldText(row, 4), row.fields[5] != nullptr, FieldText(row, 6)));
  }
}

// Runs every part, the parts dealt out over the connections in turn, each
// connection's on a thread of its own but the first's; the first also
// takes the parts of a helper whose thread could not be started.
void ListParts(DumpContext& context, const std::string& database, std::vector<ListedPart>* parts) {
  std::vector<DbConnection*> connections = {&context.connection};
  for (DbConnection* helper : context.listingHelpers) {
    if (connections.size() < parts->size()) connections.push_back(helper);
  }
  const auto listShare = [&](size_t first, DbConnection& connection) {
    for (size_t i = first; i < parts->size(); i += connections.size()) ListPart(connection, database, &(*parts)[i]);
  };
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> thrown(connections.size());
  std::vector<size_t> unstarted;
  for (size_t c = 1; c < connections.size(); ++c) {
    try {
      threads.emplace_back([&, c] {
        try {
          listShare(c, *connections[c]);
        } catch (...) {
          thrown[c] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      unstarted.push_back(c);
    }
  }
  try {
    listShare(0, context.connection);
    for (size_t c : unstarted) listShare(c, context.connection);
  } catch (...) {
    thrown[0] = std::current_exception();
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& error : thrown) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace

void ListDatabaseColumns(DumpContext& context, const std::string& database, const std::vector<ListedObject*>& tables) {
  std::vector<std::string> names;
  for (const ListedObject* table : tables) names.push_back(table->name);
  std::vector<ListedPart> parts;
  for (ColumnsQuery& query : DatabaseColumnsQueries(database, names)) parts.push_back({std::move(query)});
  ListParts(context, database, &parts);

  using Numbered = std::vector<std::pair<uint64_t, ColumnInfo>>;  // by ORDINAL_POSITION
  std::unordered_map<std::string, std::pair<ListedObject*, Numbered>> byName;
  for (ListedObject* table : tables) byName[table->name].first = table;
  for (ListedPart& part : parts) {
    // Each table's own listing then says what is wrong, if anything is.
    context.reporter.ProcessLog((part.ok ? "EXECUTE QUERY:\t" : "ERROR EXECUTE QUERY:\t ") + part.query.text);
    // A name of another part that differs only in case comes with this
    // part's rows too; that part gives it its columns.
    const std::unordered_set<std::string> asked(part.query.tables.begin(), part.query.tables.end());
    for (auto& [name, position, column] : part.columns) {
      if (asked.count(name) == 0) continue;
      byName[name].second.emplace_back(position, std::move(column));
    }
  }
  for (auto& [name, table] : byName) {
    Numbered& columns = table.second;
    std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& column : columns) table.first->columns.push_back(std::move(column.second));
  }
}
