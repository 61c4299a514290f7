/*
 * Reads InnoDB's row and byte estimates from information_schema and keeps those of the wanted
 * tables. MaySplit and HoldsFewRows then judge one entry against the split limits. A table that
 * could not be read has no entry, rather than one of zeros.
 */
#include "dump/size_estimates.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "dump/split_rows.h"
#include "text/sql_text.h"

SizeEstimates EstimateSizes(DbConnection& connection, const std::vector<std::pair<std::string, std::string>>& tables) {
  std::set<std::string> databases;
  // The set folds repeats: three tables of one database cost one query.
  for (const auto& entry : tables) databases.insert(entry.first);
  const std::set<std::pair<std::string, std::string>> wanted(tables.begin(), tables.end());
  SizeEstimates found;
  // One database per query: the server then looks at that database's tables
  // alone, and all of them answer at once.
  for (const std::string& database : databases) {
    std::unique_ptr<QueryResult> result = connection.Query(
        "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS, DATA_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
            QuoteStringLiteral(database) + " AND ENGINE = 'InnoDB'",
        false);
    if (!result) continue;
    SizeEstimates ofDatabase;
    ResultRow row;
    while (result->Next(&row)) {
      // A null TABLE_TYPE is let through and leaves baseTable false; the other fields are
      // required.
      if (row.count != 4 || !row.fields[0] || !row.fields[2] || !row.fields[3]) continue;
      std::pair<std::string, std::string> name(database, std::string(row.fields[0], row.lengths[0]));
      if (!wanted.count(name)) continue;
      EstimatedSize& size = ofDatabase[std::move(name)];
      size.baseTable = row.fields[1] && std::string(row.fields[1], row.lengths[1]) == "BASE TABLE";
      size.rows = std::strtoull(std::string(row.fields[2], row.lengths[2]).c_str(), nullptr, 10);
      size.bytes = std::strtoull(std::string(row.fields[3], row.lengths[3]).c_str(), nullptr, 10);
    }
    // A stream cut off part way says nothing sure of the tables it missed.
    if (connection.LastErrorNumber() == 0) found.insert(ofDatabase.begin(), ofDatabase.end());
  }
  return found;
}

bool MaySplit(const EstimatedSize& size) {
  // Bytes count only from kSplitLeastRows rows on, so a few huge rows are not enough.
  return size.rows >= kSplitRows / 2 || (size.rows >= kSplitLeastRows && size.bytes >= kSplitBytes / 2);
}

bool HoldsFewRows(const EstimatedSize& size) {
  // 256 << 10 is 262144 bytes, and a table of exactly that size is already too large.
  return size.baseTable && size.rows < kSplitLeastRows / 2 && size.bytes < (256 << 10);
}
