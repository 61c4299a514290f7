// How a run gets its server connections, backup and restore alike, and
// what it does when one cannot be made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/db_connection.h"

// Makes a run's connections, all connected and set up alike. Open may be
// called from several threads at once; Close from one, once no Open runs.
class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;

  // A new connection ready for the run's work; null, with the reason, when
  // it cannot be made.
  virtual std::unique_ptr<DbConnection> Open(std::string* reason) = 0;

  // No connection is asked for after this: what Open needed (the password)
  // may go.
  virtual void Close() = 0;
};

// The one rule for a connection that cannot be made, at a run's start and
// after a connection was lost: the run says why and goes on with the
// connections it could make; it fails only when it has none. OpenConnections
// asks factory for count connections at once and returns those it made, in
// the order asked for; *reason is the reason of one that could not be made.
std::vector<std::unique_ptr<DbConnection>> OpenConnections(ConnectionFactory& factory, size_t count,
                                                           std::string* reason);
