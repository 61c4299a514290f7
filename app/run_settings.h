// The option values of one run, read once from the command line into typed
// settings, and never changed afterwards but for the password, which the
// run overwrites once it is connected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/mariadb_connection.h"

struct RunSettings {
  // The connection.
  std::string server = "localhost";
  std::string portText = "3306";  // as given; the archive comment shows it
  uint32_t port = 3306;
  std::string user = "root";
  std::string password;
  std::string host;      // joined to the login name as user@host when set
  std::string database;  // empty: every database on the server
  TlsSettings tls;

  // What is backed up.
  std::string table;  // empty: every table
  std::string limit;  // empty: no limit; otherwise checked ASCII digits
  bool useBaseName = false;

  // Where it goes.
  bool archiveMode = true;
  std::string outputDir;
  std::optional<std::string> archiveName;  // the name option: a pattern without ".zip"
  std::string dateTimeFormat = "%Y%m%d%H%M%S";
  int compressionLevel = 9;
  int jobs = 1;
  int connections = 1;  // server connections reading tables
  std::string attachmentPath;  // empty: no attachment

  bool logEnabled = false;

  // One message per value that cannot be used, in option-table order; the
  // run does not start unless this is empty.
  std::vector<std::string> refusals;
};
