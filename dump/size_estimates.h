// The server's estimate of each table's size, read once per run before the
// tables are: it chooses how and when a table is read, never what is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/db_connection.h"

struct EstimatedSize {
  uint64_t rows = 0;   // InnoDB's statistics: often off by half either way
  uint64_t bytes = 0;  // of the clustered index
  bool baseTable = false;  // neither system-versioned nor a sequence
};

// By database and table name, as the server names them.
using SizeEstimates = std::map<std::pair<std::string, std::string>, EstimatedSize>;

// The estimates of the InnoDB tables among tables (database, name), from one
// query per database on connection; a database whose query fails has none.
SizeEstimates EstimateSizes(DbConnection& connection, const std::vector<std::pair<std::string, std::string>>& tables);

// Whether the estimate says the table may be large enough to be split: at
// least half the rows or bytes that split a table, so that an estimate
// somewhat low still counts.
bool MaySplit(const EstimatedSize& size);

// Whether the estimate puts a base table well below the rows that are ever
// split and a few pages, so that it is read before it is counted.
bool HoldsFewRows(const EstimatedSize& size);
