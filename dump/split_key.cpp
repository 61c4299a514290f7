#include "dump/split_key.h"

#include <algorithm>
#include <map>
#include <memory>

#include "text/sql_text.h"

namespace {

// Every row of a query as strings; false when it failed.
bool ReadAll(DbConnection& connection, const std::string& query, std::vector<std::vector<std::string>>* rows) {
  std::unique_ptr<QueryResult> result = connection.Query(query, false);
  if (!result) return false;
  ResultRow row;
  rows->clear();
  while (result->Next(&row)) {
    std::vector<std::string> fields;
    for (unsigned i = 0; i < row.count; ++i) {
      fields.push_back(row.fields[i] ? std::string(row.fields[i], row.lengths[i]) : std::string("\x01NULL", 5));
    }
    rows->push_back(std::move(fields));
  }
  return connection.LastErrorNumber() == 0;
}

bool IsNull(const std::string& field) { return field == std::string("\x01NULL", 5); }

// How a column of this type and character set is written back; false for a
// type whose text may not read back as the same value (floating point, bit,
// enum and set, which sort by their numbers, JSON, geometry).
bool LiteralOf(const std::string& dataType, bool hasCharacterSet, KeyColumn* column) {
  static const char* const integers[] = {"tinyint", "smallint", "mediumint", "int", "bigint"};
  static const char* const texts[] = {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"};
  static const char* const bytes[] = {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob"};
  static const char* const times[] = {"date", "datetime", "timestamp", "time", "year"};
  const auto in = [&dataType](const auto& list) {
    return std::find(std::begin(list), std::end(list), dataType) != std::end(list);
  };
  KeyLiteral& literal = column->literal;
  column->integer = in(integers);
  if (column->integer || dataType == "decimal") literal = KeyLiteral::kNumber;
  else if (in(texts) && hasCharacterSet) literal = KeyLiteral::kText;
  else if (in(bytes) || (in(texts) && !hasCharacterSet)) literal = KeyLiteral::kBytes;
  else if (in(times)) literal = KeyLiteral::kText;
  else return false;
  return true;
}

std::string Literal(const KeyColumn& column, const std::string& value) {
  switch (column.literal) {
    case KeyLiteral::kNumber: return value;
    case KeyLiteral::kText: return QuoteStringLiteral(value);
    case KeyLiteral::kBytes: {
      static const char digits[] = "0123456789ABCDEF";
      std::string hex = "X'";
      for (const unsigned char byte : value) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
      }
      return hex + "'";
    }
  }
  return value;
}

// The comparison of the key with value: last is the operator of the last
// column, the columns before compare strictly.
std::string KeyCompare(const SplitKey& key, const KeyValue& value, const char* strict, const char* last) {
  std::string text;
  std::string equalBefore;
  for (size_t i = 0; i < key.columns.size(); ++i) {
    const std::string name = QuoteIdentifier(key.columns[i].name);
    const std::string literal = Literal(key.columns[i], value[i]);
    const bool final = i + 1 == key.columns.size();
    const std::string compare = name + " " + (final ? last : strict) + " " + literal;
    text += (i ? " OR (" + equalBefore + " AND " + compare + ")" : compare);
    equalBefore += (i ? " AND " : "") + name + " = " + literal;
  }
  return text;
}

bool NumberText(const std::string& value) {
  if (value.empty()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (!((c >= '0' && c <= '9') || c == '.' || (c == '-' && i == 0))) return false;
  }
  return true;
}

// The key's columns, each followed by suffix: "`a`,`b`".
std::string KeyColumns(const SplitKey& key, const char* suffix) {
  std::string columns;
  for (size_t i = 0; i < key.columns.size(); ++i) columns += (i ? "," : "") + QuoteIdentifier(key.columns[i].name) + suffix;
  return columns;
}

// The one row of query, a key value whose fields must read back as the key's.
Dive ReadKey(DbConnection& connection, const SplitKey& key, const std::string& query, KeyValue* value) {
  std::vector<std::vector<std::string>> found;
  if (!ReadAll(connection, query, &found)) return Dive::kFailed;
  if (found.empty()) return Dive::kNone;
  if (found[0].size() != key.columns.size()) return Dive::kFailed;
  for (size_t i = 0; i < key.columns.size(); ++i) {
    if (IsNull(found[0][i])) return Dive::kFailed;
    if (key.columns[i].literal == KeyLiteral::kNumber && !NumberText(found[0][i])) return Dive::kFailed;
  }
  *value = std::move(found[0]);
  return Dive::kFound;
}

// An integer of the key's types (at most 20 digits, a sign before a negative one).
bool ParseInteger(const std::string& text, __int128* value) {
  const bool negative = !text.empty() && text[0] == '-';
  const size_t digits = text.size() - (negative ? 1 : 0);
  if (digits == 0 || digits > 20) return false;
  __int128 magnitude = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

std::string IntegerText(__int128 value) {
  const bool negative = value < 0;
  std::string digits;
  do {
    const int digit = static_cast<int>(value % 10);
    digits += static_cast<char>('0' + (negative ? -digit : digit));
    value /= 10;
  } while (value != 0);
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

bool FindSplitKey(DbConnection& connection, const std::string& database, const std::string& table,
                  const std::string& rowQuery, SplitKey* key) {
  std::vector<std::vector<std::string>> rows;
  const std::string where = " WHERE TABLE_SCHEMA = " + QuoteStringLiteral(database) +
                            " AND TABLE_NAME = " + QuoteStringLiteral(table);
  if (!ReadAll(connection, "SELECT ENGINE, CREATE_OPTIONS FROM information_schema.TABLES" + where, &rows) ||
      rows.size() != 1 || rows[0].size() != 2 || rows[0][0] != "InnoDB" ||
      rows[0][1].find("partitioned") != std::string::npos) {
    return false;
  }
  // Key_name, Seq_in_index, Column_name, Collation, Sub_part, Null, Non_unique
  // in the server's order of the keys: the primary key first, then the
  // unique keys of NOT NULL columns, the first of which InnoDB clusters on
  // when there is no primary key.
  if (!ReadAll(connection, "SHOW INDEX FROM " + QuoteIdentifier(table) + " FROM " + QuoteIdentifier(database),
               &rows) ||
      rows.empty() || rows[0].size() < 10) {
    return false;
  }
  SplitKey found;
  std::vector<std::string> names;
  bool usable = true;
  for (const auto& row : rows) {
    const std::string& name = row[2];
    if (found.index.empty()) {
      if (row[1] != "0") continue;  // a unique key
      found.index = name;
    }
    if (name != found.index) break;
    if (row[9] == "YES" || !IsNull(row[7]) || row[5] != "A") usable = false;
    names.push_back(row[4]);
  }
  // A first unique key with a NULL column means there is no unique key of
  // NOT NULL columns: InnoDB then clusters on a hidden row id.
  if (found.index.empty() || !usable || names.empty()) return false;
  std::map<std::string, std::pair<std::string, bool>> types;  // name: data type, has a character set
  if (!ReadAll(connection, "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME FROM information_schema.COLUMNS" + where,
               &rows)) {
    return false;
  }
  for (const auto& row : rows) {
    if (row.size() == 3) types[row[0]] = {row[1], !IsNull(row[2])};
  }
  for (const std::string& name : names) {
    const auto type = types.find(name);
    KeyColumn column;
    column.name = name;
    if (type == types.end() || !LiteralOf(type->second.first, type->second.second, &column)) return false;
    found.columns.push_back(column);
  }
  // The plain read must scan the rows in key order: a table scan, or a scan
  // of the key itself; a covering secondary index would give another order.
  if (!ReadAll(connection, "EXPLAIN " + rowQuery, &rows) || rows.size() != 1 || rows[0].size() < 7) return false;
  const std::string& access = rows[0][3];
  if (!(access == "ALL" || (access == "index" && rows[0][5] == found.index))) return false;
  *key = std::move(found);
  return true;
}

std::string KeyAfter(const SplitKey& key, const KeyValue& value) { return KeyCompare(key, value, ">", ">"); }

std::string KeyUpTo(const SplitKey& key, const KeyValue& value) { return KeyCompare(key, value, "<", "<="); }

std::string KeyRangeCondition(const SplitKey& key, const KeyValue* after, const KeyValue* upTo) {
  std::string clause = " FORCE INDEX (" + QuoteIdentifier(key.index) + ")";
  if (after && upTo) clause += " WHERE (" + KeyAfter(key, *after) + ") AND (" + KeyUpTo(key, *upTo) + ")";
  else if (after) clause += " WHERE " + KeyAfter(key, *after);
  else if (upTo) clause += " WHERE " + KeyUpTo(key, *upTo);
  return clause;
}

std::string KeyRangeClause(const SplitKey& key, const KeyValue* after, const KeyValue* upTo) {
  return KeyRangeCondition(key, after, upTo) + " ORDER BY " + KeyColumns(key, "");
}

Dive FindKeyAfterRows(DbConnection& connection, const std::string& tableReference, const SplitKey& key,
                      const KeyValue* after, uint64_t rows, KeyValue* value) {
  return ReadKey(connection, key,
              "SELECT " + KeyColumns(key, "") + " FROM " + tableReference + KeyRangeClause(key, after, nullptr) +
                  " LIMIT 1 OFFSET " + std::to_string(rows - 1),
              value);
}

Dive FindLastKeyBelow(DbConnection& connection, const std::string& tableReference, const SplitKey& key,
                      const std::string* below, KeyValue* value) {
  std::string query = "SELECT " + KeyColumns(key, "") + " FROM " + tableReference + " FORCE INDEX (" +
                      QuoteIdentifier(key.index) + ")";
  if (below) query += " WHERE " + QuoteIdentifier(key.columns[0].name) + " < " + Literal(key.columns[0], *below);
  return ReadKey(connection, key, query + " ORDER BY " + KeyColumns(key, " DESC") + " LIMIT 1", value);
}

std::vector<std::string> SpreadBetween(const std::string& first, const std::string& last, uint64_t pieces) {
  __int128 low = 0;
  __int128 high = 0;
  std::vector<std::string> values;
  if (!ParseInteger(first, &low) || !ParseInteger(last, &high) || high < low || pieces < 2) return values;
  // Far more pieces than any table has ranges would only repeat values.
  pieces = std::min<uint64_t>(pieces, 1 << 20);
  const __int128 span = high - low;
  for (uint64_t i = 1; i < pieces; ++i) {
    const __int128 value = low + span * i / pieces;
    const std::string text = IntegerText(value);
    if (value > low && (values.empty() || values.back() != text)) values.push_back(text);
  }
  return values;
}
