#include "app/server_connection.h"

ConnectSettings ConnectSettingsOf(const RunSettings& settings) {
  return ConnectSettings{settings.server, settings.port,     settings.user, settings.password,
                         settings.host,   SingleDatabase(settings.selection), settings.tls};
}

void ReportConnectFailure(RunReporter& reporter, const ConnectSettings& connect, const std::string& reason) {
  reporter.Fail("", "ERROR CONNECT: Server=" + connect.server + ",Port=" + std::to_string(connect.port) +
                        ",User=" + LoginName(connect) + ",DataBase=" + connect.database);
  reporter.Console("Not connect SQL server!");
  reporter.Console(reason);
}
