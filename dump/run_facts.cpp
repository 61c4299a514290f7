/*
 * Asks the server fixed queries and copies the answers into plain structs, so nothing returned
 * points into a query result. Both readers go through Field, which turns an absent or NULL column
 * into empty text. ReadSnapshotPosition asks in two steps and reports failure in the struct it
 * returns, as a reason, not through a reporter.
 */
#include "dump/run_facts.h"

#include <cstdlib>
#include <memory>

namespace {

const char kServerFacts[] = "SELECT @@version, @@hostname, @@port, @@server_id";

// BINLOG_GTID_POS() fails on a server without a binary log, so that is
// asked first.
const char kLogBin[] = "SELECT @@GLOBAL.log_bin";
const char kSnapshotPosition[] =
    "SELECT f.VARIABLE_VALUE, p.VARIABLE_VALUE,"
    " BINLOG_GTID_POS(f.VARIABLE_VALUE, CAST(p.VARIABLE_VALUE AS UNSIGNED))"
    " FROM information_schema.SESSION_STATUS f, information_schema.SESSION_STATUS p"
    " WHERE f.VARIABLE_NAME = 'BINLOG_SNAPSHOT_FILE' AND p.VARIABLE_NAME = 'BINLOG_SNAPSHOT_POSITION'";

std::string Field(const ResultRow& row, unsigned i) {
  return i < row.count && row.fields[i] ? std::string(row.fields[i], row.lengths[i]) : std::string();
}

// Text that is empty or does not start with a number gives 0, so a missing column and a real 0
// look the same to the caller.
uint64_t Number(const ResultRow& row, unsigned i) { return std::strtoull(Field(row, i).c_str(), nullptr, 10); }

}  // namespace

ServerFacts ReadServerFacts(DbConnection& connection) {
  ServerFacts facts;
  std::unique_ptr<QueryResult> result = connection.Query(kServerFacts, false);
  ResultRow row;
  // A failed query returns the struct as it was constructed; nothing is reported here.
  if (!result || !result->Next(&row)) return facts;
  facts.version = Field(row, 0);
  facts.hostname = Field(row, 1);
  facts.port = Number(row, 2);
  facts.serverId = Number(row, 3);
  return facts;
}

BinaryLogPosition ReadSnapshotPosition(DbConnection& connection) {
  BinaryLogPosition position;
  ResultRow row;
  {
    std::unique_ptr<QueryResult> result = connection.Query(kLogBin, false);
    // A null result means the query failed and the connection holds the error; a result without a
    // row has no error to quote, so it gets its own text.
    if (!result || !result->Next(&row)) {
      position.reason = result ? "the server does not say whether it writes a binary log" : connection.LastError();
      return position;
    }
    if (Field(row, 0) != "1") {
      position.state = BinaryLogPosition::State::kNotWritten;
      return position;
    }
  }
  std::unique_ptr<QueryResult> result = connection.Query(kSnapshotPosition, false);
  if (!result) {
    position.reason = connection.LastError();
    return position;
  }
  if (!result->Next(&row) || row.count < 3 || !row.fields[0] || !row.fields[1]) {
    position.reason = "the server shows no snapshot position";
    return position;
  }
  // The GTID column is tested apart from file and position: a NULL there gives a reason and leaves
  // all three unrecorded, not a position without its GTID.
  if (!row.fields[2]) {
    position.reason = "the server gives no GTID position for its snapshot";
    return position;
  }
  position.state = BinaryLogPosition::State::kRecorded;
  position.file = Field(row, 0);
  position.position = Number(row, 1);
  position.gtidPosition = Field(row, 2);
  return position;
}
