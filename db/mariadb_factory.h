// The connection factory of a run against a real server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/connection_factory.h"
#include "db/mariadb_connection.h"

// Connects as its settings say (its own copy, whose password goes at Close
// or with the factory) and prepares each new connection's session.
class MariadbFactory : public ConnectionFactory {
 public:
  // Sets up a new connection's session; false, with the reason, when the
  // connection is not fit for the run.
  using Prepare = std::function<bool(DbConnection& connection, std::string* reason)>;

  // prepare may be empty: the connection is used as connected.
  MariadbFactory(ConnectSettings settings, Prepare prepare);
  MariadbFactory(const MariadbFactory&) = delete;
  MariadbFactory& operator=(const MariadbFactory&) = delete;
  ~MariadbFactory() override;

  // A connected connection whose session is not prepared (the run's first,
  // whose session failures the run reports itself); null, with the
  // library's reason, when it cannot be made.
  std::unique_ptr<MariadbConnection> Connect(std::string* reason);

  std::unique_ptr<DbConnection> Open(std::string* reason) override;
  void Close() override;

  // Where and as whom it connects; the password is gone after Close.
  const ConnectSettings& settings() const { return settings_; }

 private:
  ConnectSettings settings_;
  const Prepare prepare_;
};
