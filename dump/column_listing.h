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

// The query that lists the columns of every table and view of database,
// each table's in column order.
std::string DatabaseColumnsQuery(const std::string& database);

// Gives each table of objects (tables and views of database, as listed)
// its columns from DatabaseColumnsQuery, matched by the names' bytes, with
// the query's line in the process log. A table the listing does not show
// (one the server cannot open, or one made since) keeps no columns, and
// so does every table when the listing failed.
void ListDatabaseColumns(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects);
