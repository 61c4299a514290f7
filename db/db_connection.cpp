/*
 * Wraps one MySQL client handle together with the single result that may be open on it. Every
 * statement and listing first frees the previous result through ReleaseResult, so rows from an
 * earlier query must not be used after the next call. A null handle means not connected, and the
 * methods test for it before they use the client library. RunQuery, RunStreamingQuery and the
 * listings log their failures, while Execute, QueryCount and SelectDatabase leave that to the
 * caller.
 */
#include "db/db_connection.h"

#include <cstdlib>

#include "log/error_log.h"

// The result goes first: freeing a streamed one may still read its remaining rows from the
// connection.
DbConnection::~DbConnection() {
  ReleaseResult();
  if (handle) mysql_close(handle);
}

bool DbConnection::Connect(const std::string& server, uint32_t port, const std::string& user,
                           const std::string& password, const std::string& host,
                           const std::string& database) {
  // A given host becomes part of the login name: user app with host web logs in as app@web.
  const std::string login = host.empty() ? user : user + "@" + host;
  handle = mysql_init(nullptr);
  if (handle) {
    // Names and text must arrive as UTF-8 whatever the client's build default.
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(handle, server.c_str(), login.c_str(), password.c_str(),
                           database.empty() ? nullptr : database.c_str(), port, nullptr, 0)) {
      return true;
    }
    // The message belongs to the handle, so it is copied before the handle is closed; LastError
    // returns this copy while there is no connection.
    connectError_ = mysql_error(handle);
    mysql_close(handle);
    handle = nullptr;
  } else {
    connectError_ = "out of memory";
  }
  LogRunError("ERROR CONNECT: Server=" + server + ",Port=" + std::to_string(port) + ",User=" + login +
              ",DataBase=" + database);
  return false;
}

// currentRow points into the result's memory and must be cleared with it. Calling this with no
// result open does nothing.
void DbConnection::ReleaseResult() {
  if (currentResult) mysql_free_result(currentResult);
  currentResult = nullptr;
  currentRow = nullptr;
}

// Only for statements that return rows: one without a result set, such as an INSERT, gives no
// stored result and counts as a failure here.
bool DbConnection::RunQuery(const std::string& query, bool fetchFirstRow) {
  if (!handle) {
    LogRunError("ERROR CONNECT ON CURRENT QUERY");
    return false;
  }
  ReleaseResult();
  if (mysql_real_query(handle, query.data(), query.size()) != 0) {
    LogRunError("ERROR QUERY: " + query);
    return false;
  }
  currentResult = mysql_store_result(handle);
  if (!currentResult) {
    // Accepted but not readable (out of memory, connection lost while reading).
    LogRunError("ERROR QUERY: " + query);
    return false;
  }
  rowCount = static_cast<int32_t>(mysql_num_rows(currentResult));
  fieldCount = mysql_num_fields(currentResult);
  if (fetchFirstRow) currentRow = mysql_fetch_row(currentResult);
  return true;
}

bool DbConnection::RunStreamingQuery(const std::string& query) {
  if (!handle) {
    LogRunError("ERROR CONNECT ON CURRENT QUERY");
    return false;
  }
  ReleaseResult();
  if (mysql_real_query(handle, query.data(), query.size()) != 0 ||
      !(currentResult = mysql_use_result(handle))) {
    LogRunError("ERROR QUERY: " + query);
    return false;
  }
  // The number of rows is unknown until the last one is fetched, so 0 here does not mean an empty
  // result.
  rowCount = 0;
  fieldCount = mysql_num_fields(currentResult);
  return true;
}

bool DbConnection::Execute(const std::string& statement) {
  if (!handle) return false;
  ReleaseResult();
  if (mysql_real_query(handle, statement.data(), statement.size()) != 0) return false;
  // A null result means either that the statement returns no rows or that reading them failed; the
  // error number below tells the two apart.
  if (MYSQL_RES* result = mysql_store_result(handle)) mysql_free_result(result);
  return mysql_errno(handle) == 0;
}

bool DbConnection::QueryCount(const std::string& query, uint64_t* count) {
  if (!handle) return false;
  ReleaseResult();
  if (mysql_real_query(handle, query.data(), query.size()) != 0) return false;
  MYSQL_RES* result = mysql_store_result(handle);
  if (!result) return false;
  MYSQL_ROW row = mysql_fetch_row(result);
  // No row, or NULL in the first column, fails and leaves *count unchanged.
  const bool ok = row && row[0];
  if (ok) *count = std::strtoull(row[0], nullptr, 10);
  mysql_free_result(result);
  return ok;
}

// Takes over listing and frees it through currentResult, so the caller must have released the
// earlier result. A null listing is logged and gives an empty list, just as a listing without
// matches does.
std::vector<std::string> DbConnection::ReadListing(MYSQL_RES* listing) {
  std::vector<std::string> names;
  if (!listing) {
    LogRunError(LastError());
    return names;
  }
  currentResult = listing;
  while ((currentRow = mysql_fetch_row(currentResult)) != nullptr) {
    const unsigned long* lengths = mysql_fetch_lengths(currentResult);
    names.emplace_back(currentRow[0] ? currentRow[0] : "", currentRow[0] ? lengths[0] : 0);
  }
  ReleaseResult();
  return names;
}

std::vector<std::string> DbConnection::ListDatabases(const std::string& pattern) {
  ReleaseResult();
  if (!handle) return ReadListing(nullptr);
  // An empty pattern would become LIKE '', which leaves information_schema out.
  return ReadListing(mysql_list_dbs(handle, pattern.empty() ? nullptr : pattern.c_str()));
}

std::vector<std::string> DbConnection::ListTables(const std::string& pattern) {
  ReleaseResult();
  if (!handle) return ReadListing(nullptr);
  return ReadListing(mysql_list_tables(handle, pattern.empty() ? nullptr : pattern.c_str()));
}

// Returns 0 on success, unlike the bool methods; -1 means there is no connection.
int DbConnection::SelectDatabase(const std::string& name) {
  if (!handle) return -1;
  return mysql_select_db(handle, name.c_str());
}

// False means only that nothing was open. Clearing handle keeps the destructor from closing it
// again.
bool DbConnection::Close() {
  rowCount = 0;
  fieldCount = 0;
  ReleaseResult();
  if (!handle) return false;
  mysql_close(handle);
  handle = nullptr;
  return true;
}

std::string DbConnection::LastError() const { return handle ? mysql_error(handle) : connectError_; }

// Also 0 after a failed Connect, because the handle is gone by then; LastError still has the text.
unsigned DbConnection::LastErrorNumber() const { return handle ? mysql_errno(handle) : 0; }
