/*
 * Turns a run's options into connection settings and reports what goes wrong or needs notice
 * around connecting; the functions share no state.
 */
#include "app/server_connection.h"

#include <sys/stat.h>

ConnectSettings ConnectSettingsOf(const RunSettings& settings) {
  // Values pair with members by position, so their order must match ConnectSettings.
  return ConnectSettings{settings.server,   settings.port, settings.socket, settings.user,
                         settings.password, settings.host, SingleDatabase(settings.selection), settings.tls};
}

void ReportConnectFailure(RunReporter& reporter, const ConnectSettings& connect, const std::string& reason) {
  reporter.Fail("", "ERROR CONNECT: Server=" + ServerShown(connect) + ",Port=" + std::to_string(connect.port) +
                        ",User=" + LoginName(connect) + ",DataBase=" + connect.database);
  reporter.Console("Not connect SQL server!");
  reporter.Console(reason);
}

void NoticeKeyFilePrivacy(const std::string& keyPath, RunReporter& reporter) {
  struct stat status;
  // lstat examines the link itself; stat would follow it and the link test could never succeed.
  // Mode 0640 brings the notice, 0600 does not.
  if (keyPath.empty() || ::lstat(keyPath.c_str(), &status) != 0) return;
  // A link may be changed to name another file, by whoever owns its folder.
  if (S_ISLNK(status.st_mode) || (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    const std::string text = "Not private: the key file " + keyPath + " can be read by others";
    reporter.Notice(text, text);
  }
}
