// A connection to a MariaDB or MySQL server through the client library: the
// only code that touches the library's handle and its result cursors.
#pragma once

#include <cstdint>
#include <string>

#include <mysql.h>

#include "db/db_connection.h"
#include "db/login_gate.h"

// Encryption of the connection. Without any setting, TLS is still used
// whenever the server offers it.
struct TlsSettings {
  bool require = false;       // no connection without TLS
  bool verifyServer = false;  // refuse a certificate that does not verify for the host
  std::string ca;             // files; empty: none given
  std::string cert;
  std::string key;
};

// Where and as whom to connect.
struct ConnectSettings {
  std::string server;
  uint32_t port = 3306;
  std::string socket;  // when set, the connection goes through this Unix socket; server and port are not used
  std::string user;
  std::string password;
  std::string host;      // when set, the login name is user@host
  std::string database;  // default database; empty: none
  TlsSettings tls;
};

// The login name the server receives: user, or user@host when host is set.
std::string LoginName(const ConnectSettings& settings);

// Where the connection goes, for messages: the socket when one is set, else the server.
std::string ServerShown(const ConnectSettings& settings);

// Owns its handle. Used by one thread at a time.
class MariadbConnection : public DbConnection {
 public:
  MariadbConnection() = default;
  MariadbConnection(const MariadbConnection&) = delete;
  MariadbConnection& operator=(const MariadbConnection&) = delete;
  ~MariadbConnection() override;

  // Connects with the library's defaults, utf8mb4 as the connection's
  // character set and TLS as settings.tls says; no option file is read. With
  // TLS required no authentication data goes before TLS is up, and a
  // password is sent as it is only over TLS or a Unix socket.
  // False when the connection could not be made (LastError says why). The
  // library's own copy of the password is overwritten once connected.
  bool Connect(const ConnectSettings& settings);

  // The TLS cipher of the connection; empty when it is not encrypted.
  std::string TlsCipher() const;

  // Closes the connection; later calls fail. Harmless without one.
  void Close();

  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override;
  bool Execute(const std::string& statement) override;
  bool ListDatabases(std::vector<std::string>* names) override;
  bool ListTables(std::vector<std::string>* names) override;
  bool SelectDatabase(const std::string& name) override;
  std::string LastError() const override;
  unsigned LastErrorNumber() const override;
  Effect LastEffect() const override { return effect_; }

 private:
  bool ReadListing(MYSQL_RES* listing, std::vector<std::string>* names);

  MYSQL* handle_ = nullptr;
  LoginGate gate_;
  std::string error_;  // the library's text when no handle can tell it
  Effect effect_;
};
