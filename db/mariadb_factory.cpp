/*
 * Makes connections from one kept copy of the settings, with session preparation as a step on top
 * of plain connecting; both come before Close, which drops the password they log in with.
 */
#include "db/mariadb_factory.h"

#include "text/secret_text.h"

MariadbFactory::MariadbFactory(ConnectSettings settings, Prepare prepare)
    : settings_(std::move(settings)), prepare_(std::move(prepare)) {}

MariadbFactory::~MariadbFactory() { Close(); }

std::unique_ptr<MariadbConnection> MariadbFactory::Connect(std::string* reason) {
  auto connection = std::make_unique<MariadbConnection>();
  if (connection->Connect(settings_)) return connection;
  *reason = connection->LastError();
  return nullptr;
}

std::unique_ptr<DbConnection> MariadbFactory::Open(std::string* reason) {
  std::unique_ptr<MariadbConnection> connection = Connect(reason);
  // When prepare_ fails, the connection goes out of scope here and its destructor closes it.
  if (connection && prepare_ && !prepare_(*connection, reason)) return nullptr;
  return connection;
}

void MariadbFactory::Close() { ForgetSecret(&settings_.password); }
