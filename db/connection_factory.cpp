#include "db/connection_factory.h"

std::vector<std::unique_ptr<DbConnection>> OpenConnections(ConnectionFactory& factory, size_t count,
                                                           std::string* reason) {
  std::vector<std::unique_ptr<DbConnection>> connections;
  while (connections.size() < count) {
    std::unique_ptr<DbConnection> connection = factory.Open(reason);
    if (!connection) break;
    connections.push_back(std::move(connection));
  }
  return connections;
}
