// The key a large table is split on: the index InnoDB clusters its rows on,
// so that a range of the key is a range of the rows in the order a plain
// read returns them, and the statements that read and bound such ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_connection.h"

// How a key column's value is written back into a statement.
enum class KeyLiteral {
  kNumber,  // as its digits
  kText,    // a quoted string, compared in the column's own collation
  kBytes,   // a hex literal: a binary string
};

struct KeyColumn {
  std::string name;
  KeyLiteral literal = KeyLiteral::kText;
  bool integer = false;  // of an integer type: its values can be spread evenly
};

struct SplitKey {
  std::string index;  // "PRIMARY" or the unique index's name
  std::vector<KeyColumn> columns;
};

// One value of the key, a field per column (never NULL: the columns are NOT NULL).
using KeyValue = std::vector<std::string>;

// The key of database.table when a read of its rows in key ranges returns
// them in the order its plain row select (rowQuery) does: an InnoDB table,
// not partitioned, with a primary key or, without one, the first unique key
// of NOT NULL columns, whole columns in ascending order, of types whose text
// reads back exactly (integers, decimals, strings, binary strings, dates and
// times), that the server reads rowQuery by scanning. False when any of
// that is not so or cannot be read; nothing is reported.
bool FindSplitKey(DbConnection& connection, const std::string& database, const std::string& table,
                  const std::string& rowQuery, SplitKey* key);

// "`a` > 1 OR (`a` = 1 AND `b` > 'x')": the rows after value in key order.
std::string KeyAfter(const SplitKey& key, const KeyValue& value);

// "`a` < 1 OR (`a` = 1 AND `b` <= 'x')": the rows up to value, it included.
std::string KeyUpTo(const SplitKey& key, const KeyValue& value);

// " FORCE INDEX (`PRIMARY`)" + " WHERE ..." for the range after *after (none:
// from the start) up to *upTo (none: to the end).
std::string KeyRangeCondition(const SplitKey& key, const KeyValue* after, const KeyValue* upTo);

// KeyRangeCondition + " ORDER BY `a`,`b`".
std::string KeyRangeClause(const SplitKey& key, const KeyValue* after, const KeyValue* upTo);

enum class Dive { kFound, kNone, kFailed };

// The key value of the row `rows` rows after *after (none: counted from
// before the first row) in key order, found by the server on the index
// alone: kNone when there are not that many rows, kFailed when the query
// failed.
Dive FindKeyAfterRows(DbConnection& connection, const std::string& tableReference, const SplitKey& key,
                      const KeyValue* after, uint64_t rows, KeyValue* value);

// The key value of the last row in key order whose first column is below
// *below (none: of the last row), found by the server at the index's edge:
// kNone when there is no such row, kFailed when the query failed.
Dive FindLastKeyBelow(DbConnection& connection, const std::string& tableReference, const SplitKey& key,
                      const std::string* below, KeyValue* value);

// Up to pieces - 1 integers, in increasing order, that divide the span from
// first to last (integers as the server writes them, first <= last) into
// pieces of about equal width; none when the text is not such an integer.
std::vector<std::string> SpreadBetween(const std::string& first, const std::string& last, uint64_t pieces);
