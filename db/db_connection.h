// What the dump engine asks of a server connection: queries whose results
// the caller owns, the listings, and the database selection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One row of a result: a value per field (null for SQL NULL) and its length
// in bytes. Valid until the next call on the result it came from.
struct ResultRow {
  const char* const* fields = nullptr;
  const unsigned long* lengths = nullptr;
  unsigned count = 0;
};

// The rows of one query, read one by one. A result must be destroyed before
// its connection runs anything else.
class QueryResult {
 public:
  virtual ~QueryResult() = default;

  // Number of fields in every row.
  virtual unsigned FieldCount() const = 0;

  // Fills row with the next row; false after the last one. A streamed result
  // that broke off also ends with false: the connection's LastErrorNumber is
  // then not 0.
  virtual bool Next(ResultRow* row) = 0;
};

// The seam between the dump engine and the server; MariadbConnection is the
// one that talks to a server, tests supply their own. A connection is used by
// one thread at a time; several connections may be used at once.
class DbConnection {
 public:
  virtual ~DbConnection() = default;

  // Runs one statement that returns rows. Streamed: the rows are read as
  // they arrive; otherwise the whole result is read first. Null when the
  // statement failed (LastError says why).
  virtual std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) = 0;

  // Runs one statement and discards any result; false when it failed.
  virtual bool Execute(const std::string& statement) = 0;

  // Every database the server lists, in server order; false when the
  // listing failed.
  virtual bool ListDatabases(std::vector<std::string>* names) = 0;

  // Every table and view of the current database, in server order; false
  // when the listing failed.
  virtual bool ListTables(std::vector<std::string>* names) = 0;

  // Makes name the current database; false when the server refused.
  virtual bool SelectDatabase(const std::string& name) = 0;

  // The text and number of the connection's last error (0: none).
  virtual std::string LastError() const = 0;
  virtual unsigned LastErrorNumber() const = 0;

  // What the last successful Execute did: the rows it inserted or changed
  // and the warnings it left (the client library has both without asking).
  struct Effect {
    uint64_t affectedRows = 0;
    unsigned warnings = 0;
  };
  virtual Effect LastEffect() const = 0;
};

// True when errorNumber means the connection itself is gone (the client
// library's own errors, a killed connection, a server shutting down), so
// nothing more can be sent on it.
bool IsConnectionLost(unsigned errorNumber);
