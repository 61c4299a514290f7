// What a table's columns are, as the server lists them: one table at its
// turn, or every table of a database in one query.
#pragma once

#include <string>
#include <vector>

#include "dump/dump_context.h"

struct ListedObject;

// One column as the listing shows it.
struct ColumnInfo {
  std::string name;
  std::string type;        // the type text, as the table statement needs it
  bool character = false;  // it has a collation: text in some character set
  bool generated = false;  // its value is computed: it takes no insert
  bool invisible = false;  // SELECT * and an insert without a column list leave it out
};

// The column as the listing's Field, Type, Collation and Extra fields
// describe it (Extra: "VIRTUAL GENERATED", "STORED GENERATED, INVISIBLE", ...).
ColumnInfo DescribeColumn(const std::string& field, const std::string& type, bool hasCollation,
                          const std::string& extra);

// The queries that list the columns of the tables and views named (of
// database), each table's with their positions: one per up to
// kTablesPerColumnsQuery names, in the order given, parts of the same size.
// The server looks only into the tables a query names, so the parts cost
// about what one query would, and may run on several connections at once.
constexpr size_t kTablesPerColumnsQuery = 64;
struct ColumnsQuery {
  std::string text;
  std::vector<std::string> tables;  // the names it asks for
};
std::vector<ColumnsQuery> DatabaseColumnsQueries(const std::string& database, const std::vector<std::string>& tables);

// Gives each of tables (tables and views of database, as listed) its
// columns from DatabaseColumnsQueries, matched by the names' bytes to the
// names each query asked for, run on
// the context's connection and its listing helpers, with each query's line
// in the process log in their order. A table the listing does not show (one
// the server cannot open, or one made since), or whose query failed, keeps
// no columns. Call on the thread that owns the context's connection; the
// helpers are used from threads of its own, all ended when it returns.
void ListDatabaseColumns(DumpContext& context, const std::string& database, const std::vector<ListedObject*>& tables);
