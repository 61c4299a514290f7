#include "db/mariadb_connection.h"

#include <cstring>

namespace {

class MariadbResult : public QueryResult {
 public:
  explicit MariadbResult(MYSQL_RES* result) : result_(result), fieldCount_(mysql_num_fields(result)) {}
  // Freeing a streamed result reads what is left of it, so the connection
  // can take the next statement.
  ~MariadbResult() override { mysql_free_result(result_); }

  unsigned FieldCount() const override { return fieldCount_; }

  bool Next(ResultRow* row) override {
    MYSQL_ROW fields = mysql_fetch_row(result_);
    if (!fields) return false;
    row->fields = fields;
    row->lengths = mysql_fetch_lengths(result_);
    row->count = fieldCount_;
    return true;
  }

 private:
  MYSQL_RES* result_;
  unsigned fieldCount_;
};

}  // namespace

bool IsConnectionLost(unsigned errorNumber) {
  // 1053: the server is shutting down; 1927: this connection was killed;
  // 2000-2999: the client library gave up on the link.
  return errorNumber == 1053 || errorNumber == 1927 || (errorNumber >= 2000 && errorNumber < 3000);
}

namespace {

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Asking for TLS makes the library use it whenever the server offers it;
// only the enforcing option makes a server without it an error.
void SetUpTls(MYSQL* handle, const TlsSettings& tls) {
  mysql_ssl_set(handle, OrNull(tls.key), OrNull(tls.cert), OrNull(tls.ca), nullptr, nullptr);
  const my_bool on = 1;
  if (tls.require) mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &on);
  if (tls.verifyServer) mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
}

}  // namespace

std::string LoginName(const ConnectSettings& settings) {
  return settings.host.empty() ? settings.user : settings.user + "@" + settings.host;
}

std::string ServerShown(const ConnectSettings& settings) {
  return settings.socket.empty() ? settings.server : settings.socket;
}

MariadbConnection::~MariadbConnection() { Close(); }

bool MariadbConnection::Connect(const ConnectSettings& settings) {
  Close();
  handle_ = mysql_init(nullptr);
  if (!handle_) {
    error_ = "out of memory";
    return false;
  }
  // Names and text must arrive as UTF-8 whatever the client's build default.
  mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  SetUpTls(handle_, settings.tls);
  gate_.requireTls = settings.tls.require;
  SetUpLoginGate(handle_, &gate_);
  // The library takes the socket only for the host "localhost".
  const bool bySocket = !settings.socket.empty();
  if (mysql_real_connect(handle_, bySocket ? "localhost" : settings.server.c_str(), LoginName(settings).c_str(),
                         settings.password.c_str(), settings.database.empty() ? nullptr : settings.database.c_str(),
                         settings.port, bySocket ? settings.socket.c_str() : nullptr, 0)) {
    // Kept for reconnecting, which the tool never does; a core dump need not
    // show it.
    if (handle_->passwd) std::memset(handle_->passwd, 0, std::strlen(handle_->passwd));
    return true;
  }
  error_ = gate_.refusal.empty() ? mysql_error(handle_) : gate_.refusal;
  Close();
  return false;
}

void MariadbConnection::Close() {
  if (handle_) mysql_close(handle_);
  handle_ = nullptr;
}

std::unique_ptr<QueryResult> MariadbConnection::Query(const std::string& query, bool streamed) {
  if (!handle_) return nullptr;
  if (mysql_real_query(handle_, query.data(), query.size()) != 0) return nullptr;
  MYSQL_RES* result = streamed ? mysql_use_result(handle_) : mysql_store_result(handle_);
  // Accepted but not readable (out of memory, connection lost while reading).
  if (!result) return nullptr;
  return std::make_unique<MariadbResult>(result);
}

bool MariadbConnection::Execute(const std::string& statement) {
  effect_ = Effect();
  if (!handle_) return false;
  if (mysql_real_query(handle_, statement.data(), statement.size()) != 0) return false;
  if (MYSQL_RES* result = mysql_store_result(handle_)) {
    mysql_free_result(result);
  } else {
    const my_ulonglong affected = mysql_affected_rows(handle_);
    if (affected != static_cast<my_ulonglong>(-1)) effect_.affectedRows = affected;
  }
  effect_.warnings = mysql_warning_count(handle_);
  return mysql_errno(handle_) == 0;
}

bool MariadbConnection::ReadListing(MYSQL_RES* listing, std::vector<std::string>* names) {
  names->clear();
  if (!listing) return false;
  while (MYSQL_ROW row = mysql_fetch_row(listing)) {
    const unsigned long* lengths = mysql_fetch_lengths(listing);
    names->emplace_back(row[0] ? row[0] : "", row[0] ? lengths[0] : 0);
  }
  mysql_free_result(listing);
  return true;
}

bool MariadbConnection::ListDatabases(std::vector<std::string>* names) {
  // No pattern at all: an empty one becomes LIKE '', which leaves
  // information_schema out.
  return ReadListing(handle_ ? mysql_list_dbs(handle_, nullptr) : nullptr, names);
}

bool MariadbConnection::ListTables(std::vector<std::string>* names) {
  return ReadListing(handle_ ? mysql_list_tables(handle_, nullptr) : nullptr, names);
}

bool MariadbConnection::SelectDatabase(const std::string& name) {
  return handle_ && mysql_select_db(handle_, name.c_str()) == 0;
}

std::string MariadbConnection::TlsCipher() const {
  const char* cipher = handle_ ? mysql_get_ssl_cipher(handle_) : nullptr;
  return cipher ? cipher : "";
}

std::string MariadbConnection::LastError() const { return handle_ ? mysql_error(handle_) : error_; }

unsigned MariadbConnection::LastErrorNumber() const { return handle_ ? mysql_errno(handle_) : 0; }
