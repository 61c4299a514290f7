// The one connection to the server: queries with their current result, the
// listings of databases and tables, and the error-log lines of failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <mysql.h>

// Owns its result sets: at most one, the current result, exists at a time and
// each operation that replaces or ends it releases it first. The dump engine
// reads the public fields and advances currentRow itself.
class DbConnection {
 public:
  DbConnection() = default;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection();

  // Connects as user, or user@host when host is set, with database as the
  // default database when set. False after the "ERROR CONNECT: ..." line.
  bool Connect(const std::string& server, uint32_t port, const std::string& user,
               const std::string& password, const std::string& host, const std::string& database);

  // Runs one statement that returns rows and stores its whole result as the
  // current result. False after the "ERROR QUERY: " line, with no result.
  bool RunQuery(const std::string& query, bool fetchFirstRow);

  // Runs one statement that returns rows and leaves its result to be read row
  // by row as it arrives. False after the "ERROR QUERY: " line.
  bool RunStreamingQuery(const std::string& query);

  // Runs one statement and discards any result; logs nothing. False on failure.
  bool Execute(const std::string& statement);

  // Runs a query whose first field is a count; logs nothing. False on failure.
  bool QueryCount(const std::string& query, uint64_t* count);

  // Every database name (pattern empty: no pattern at all), in server order;
  // an empty list after the library's error line when the listing fails.
  std::vector<std::string> ListDatabases(const std::string& pattern);

  // Every table and view of the current database, like ListDatabases.
  std::vector<std::string> ListTables(const std::string& pattern);

  // The library's result of selecting the database: 0 on success.
  int SelectDatabase(const std::string& name);

  // Releases the current result and closes the connection; false without one.
  bool Close();

  // Releases the current result, if any.
  void ReleaseResult();

  // The library's text and number of the connection's last error.
  std::string LastError() const;
  unsigned LastErrorNumber() const;

  MYSQL* handle = nullptr;
  MYSQL_RES* currentResult = nullptr;
  MYSQL_ROW currentRow = nullptr;
  int32_t rowCount = 0;
  uint32_t fieldCount = 0;

 private:
  std::vector<std::string> ReadListing(MYSQL_RES* listing);

  std::string connectError_;  // the library's text after a failed Connect
};
