// Which authentication plugins a connection may use, decided on the
// connection itself once its transport is known: with TLS required, no
// authentication data before TLS is up; a clear-text password only over TLS
// or a Unix socket. The client library's own checks cannot say either.
#pragma once

#include <string>

#include <mysql.h>

// What one login may do, and why it was refused. Lives as long as the
// handle's connect call.
struct LoginGate {
  bool requireTls = false;
  std::string refusal;  // set when the gate stopped the login; empty otherwise
};

// Makes handle's login start with the gate: the first answer to the server
// carries no authentication data and goes after TLS where the server offers
// it; the server then names the account's plugin, which the library may use
// only if it fits the connection. A server without TLS under requireTls gets
// no answer at all. Call before mysql_real_connect, on the thread that
// connects; gate must outlive the connect.
void SetUpLoginGate(MYSQL* handle, LoginGate* gate);
