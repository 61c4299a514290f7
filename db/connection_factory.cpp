#include "db/connection_factory.h"

#include <system_error>
#include <thread>

std::vector<std::unique_ptr<DbConnection>> OpenConnections(ConnectionFactory& factory, size_t count,
                                                           std::string* reason) {
  // All at once: each costs a round trip or more (TLS, the session settings),
  // and a host that does not answer costs its timeout once, not count times.
  std::vector<std::unique_ptr<DbConnection>> made(count);
  std::vector<std::string> reasons(count);
  std::vector<std::thread> openers;
  for (size_t i = 0; i < count; ++i) {
    try {
      openers.emplace_back([&factory, &made, &reasons, i] { made[i] = factory.Open(&reasons[i]); });
    } catch (const std::system_error&) {
      made[i] = factory.Open(&reasons[i]);
    }
  }
  for (std::thread& opener : openers) opener.join();
  std::vector<std::unique_ptr<DbConnection>> connections;
  bool refused = false;
  for (size_t i = 0; i < count; ++i) {
    if (made[i]) {
      connections.push_back(std::move(made[i]));
    } else if (!refused) {
      *reason = reasons[i];
      refused = true;
    }
  }
  return connections;
}
