// The option values of one run, read once from the command line (and the
// defaults file it names) into typed settings, and never changed afterwards but for the secrets: the run
// overwrites the password once its connection factory holds a copy, the object store's secret key and token
// once its store client does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/mariadb_connection.h"
#include "output/s3_client.h"
#include "select/selection.h"

struct RunSettings {
  // The connection.
  std::string server = "localhost";
  std::string portText = "3306";  // as given; the archive comment shows it
  uint32_t port = 3306;
  std::string user = "root";
  std::string password;
  std::string host;      // joined to the login name as user@host when set
  std::string socket;    // a Unix socket that replaces server and port; empty: none
  bool askPassword = false;  // the password is asked on the terminal before the run connects
  TlsSettings tls;

  // What is backed up, restored or verified: the -d, -t and --exclude values.
  Selection selection;
  bool users = false;  // the server's accounts too, as statements; a restore creates the missing ones
  std::string limit;  // empty: no limit; otherwise checked ASCII digits
  bool useBaseName = false;
  bool clientQuoting = false;  // the server sends plain values; the tool writes the same bytes
  bool fullSchema = false;     // the server's own definitions and every kind of object, not names and types

  // Where it goes.
  bool archiveMode = true;
  std::string outputDir;
  std::optional<std::string> archiveName;  // the name option: a pattern without ".zip"
  bool streamOutput = false;  // "-n -": the archive goes to standard output in one pass
  std::string dateTimeFormat = "%Y%m%d%H%M%S";
  int compressionLevel = 9;
  int jobs = 1;
  std::string attachmentPath;  // empty: no attachment

  bool logEnabled = false;

  // What the run does: a backup unless a restore or verify path is given.
  enum class Mode { kBackup, kRestore, kVerify };
  Mode mode = Mode::kBackup;
  std::string sourcePath;    // the backup a restore or verify reads
  S3Settings store;          // the object store of an s3:// path
  std::string intoDatabase;  // a restore's scripts go into this database; empty: their own
  int connections = 1;       // server connections (a backup reads tables ahead on more); a restore's default is 4

  // One message per value that cannot be used, in option-table order; the
  // run does not start unless this is empty.
  std::vector<std::string> refusals;
};
