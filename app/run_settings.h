// The option values of one run, read once from the command line and only
// read afterwards.
#pragma once

#include <cstdint>
#include <string>

struct RunSettings {
  std::string server = "localhost";
  std::string portText = "3306";
  std::string user = "root";
  std::string password;
  std::string database;  // empty: every database on the server
  std::string host;      // joined to the login name as user@host when set
  std::string outputDir;
  std::string archivePath;  // composed at the start of the backup run
  std::string dateTimeFormat = "%Y%m%d%H%M%S";
  std::string limit;  // empty: no limit; otherwise checked ASCII digits
  std::string table;  // empty: every table
  bool logEnabled = false;
  bool archiveMode = true;
};

// Values the run driver derives from the command line beside RunSettings.
struct RunChoices {
  bool useBaseName = false;  // row queries name each table with its database
  uint32_t portNumber = 3306;
};
