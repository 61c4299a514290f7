#include "db/login_gate.h"

#include <cstdarg>
#include <cstddef>
#include <mutex>

#include <errmsg.h>
#include <mysql/plugin_auth.h>

// The client plugin API of the library (mysql/client_plugin.h, which this
// package cannot compile: it includes a header the package leaves out). The
// layout is the library's plugin ABI, fixed by its interface version.
namespace {

constexpr int kAuthenticationPluginType = 2;
constexpr unsigned kAuthenticationInterfaceVersion = 0x0100;

struct AuthenticationPlugin {
  int type;
  unsigned int interface_version;
  const char* name;
  const char* author;
  const char* desc;
  unsigned int version[3];
  const char* license;
  void* mysql_api;
  int (*init)(char*, size_t, int, va_list);
  int (*deinit)(void);
  int (*options)(const char* option, const void*);
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

}  // namespace

extern "C" struct st_mysql_client_plugin* mysql_client_register_plugin(MYSQL* mysql,
                                                                      struct st_mysql_client_plugin* plugin);

namespace {

const char kGatePlugin[] = "quorlin_login_gate";
const char kUserDataKey[] = "quorlin_login_gate";

// Every plugin the library has that never sends the password itself.
const char kHashingPlugins[] =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client,parsec,"
    "mysql_old_password";
// The plugins that send the password as it is: only where nobody between
// the two ends can read it.
const char kClearTextPlugins[] = ",mysql_clear_password,dialog";

LoginGate* GateOf(MYSQL* mysql) {
  void* gate = nullptr;
  if (mysql_get_optionv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(kUserDataKey), &gate) != 0) return nullptr;
  return static_cast<LoginGate*>(gate);
}

int Refuse(MYSQL* mysql, LoginGate* gate, const char* reason) {
  gate->refusal = reason;
  // The library keeps an error already set instead of writing its own.
  mysql->net.last_errno = CR_SSL_CONNECTION_ERROR;
  return CR_ERROR;
}

int AuthenticateThroughGate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  LoginGate* gate = GateOf(mysql);
  if (!gate) return CR_ERROR;
  static const char kNoTls[] = "TLS/SSL error: SSL is required, but the server does not support it";
  // The greeting is read; nothing has been sent yet.
  if (gate->requireTls && !(mysql->server_capabilities & CLIENT_SSL)) return Refuse(mysql, gate, kNoTls);
  // Reading sends the answer to the greeting first, with no authentication
  // data and after TLS when both ends have it; then the server's reply.
  unsigned char* reply = nullptr;
  const int length = vio->read_packet(vio, &reply);
  const bool encrypted = mysql_get_ssl_cipher(mysql) != nullptr;
  if (gate->requireTls && !encrypted) return Refuse(mysql, gate, kNoTls);
  MYSQL_PLUGIN_VIO_INFO info;
  vio->info(vio, &info);
  const std::string allowed = std::string(kHashingPlugins) +
                              (encrypted || info.protocol == MYSQL_PLUGIN_VIO_INFO::MYSQL_VIO_SOCKET ? kClearTextPlugins : "");
  mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowed.c_str());
  if (length >= 0) return CR_OK_HANDSHAKE_COMPLETE;  // the server's last word on the login
  // A failed read is how the library hands over to the plugin the server
  // asks for (or reports the server's error). The library's own refusal of
  // a plugin names it from a buffer it has overwritten by then.
  if (reply && reply[0] == 254) {
    const std::string requested(reinterpret_cast<const char*>(reply) + 1);
    if (!requested.empty() && allowed.find(requested) == std::string::npos) {
      gate->refusal = "the server asks for the password in clear text (" + requested +
                      "), which is sent only over TLS or a Unix socket";
      if (std::string(kClearTextPlugins).find(requested) == std::string::npos) {
        gate->refusal = "the server asks for the authentication plugin " + requested + ", which is not allowed";
      }
    }
  }
  return CR_ERROR;
}

AuthenticationPlugin gatePlugin = {
    kAuthenticationPluginType,
    kAuthenticationInterfaceVersion,
    kGatePlugin,
    "Quorlin",
    "Login that waits for the transport before any authentication data",
    {1, 0, 0},
    "",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    AuthenticateThroughGate,
};

}  // namespace

void SetUpLoginGate(MYSQL* handle, LoginGate* gate) {
  static std::once_flag registered;
  std::call_once(registered, [handle] {
    mysql_client_register_plugin(handle, reinterpret_cast<st_mysql_client_plugin*>(&gatePlugin));
  });
  gate->refusal.clear();
  mysql_optionsv(handle, MARIADB_OPT_USERDATA, kUserDataKey, static_cast<void*>(gate));
  mysql_optionsv(handle, MYSQL_DEFAULT_AUTH, kGatePlugin);
  // Only the gate may start a login: a server that cannot name plugins
  // would otherwise get the library's default answer, with its data, at once.
  mysql_optionsv(handle, MARIADB_OPT_RESTRICTED_AUTH, kGatePlugin);
}
