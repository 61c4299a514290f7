#include "app/command_line.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "app/number_text.h"
#include "text/secret_text.h"
#include "text/wx_bytes.h"

const char* const kLogoText =
    "\n"
    "caption  : Quorlin\n"
    "version  : 1.1 (23.05.2005)\n"
    "home     : https://quorlin.example.org\n"
    "mail     : quorlin@quorlin.example.org\n"
    "copyright: (c) 2005-2026 the Quorlin developers\n";

namespace {

const wxCmdLineEntryDesc kOptionTable[] = {
    {wxCMD_LINE_SWITCH, "?", "help", "show this help message", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, "b", "usebasename", "not use database name in query", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "z", "notzip", "not create arhiv", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "l", "log", "store processing infomation in log file", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "s", "server", "server ( default=localhost )", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "p", "port", "port ( default=3306 )", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "u", "user", "user ( default=root )", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "w", "password", "password", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "d", "database", "database ( default=mysql )", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "h", "host", "host for authorized", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "o", "output", "output dir ( default=current )", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "n", "name", "name arhiv ( %dt%, %user%, %host%, %db% lower or upper case)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "f", "format_dt", "date time format ( default=%Y%m%d%H%M%S )",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "m", "limit", "maximal count record from tables (for test using)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "c", "compression", "compression level from 0 to 9 ( default 9 )",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "a", "attachment", "attachment text file for restore", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "t", "table", "name table for backup", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "j", "jobs", "compression threads ( default=number of processors )",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "r", "restore", "restore a backup (archive, directory or script) onto the server",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "v", "verify", "check a backup without a server", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "i", "into", "restore the scripts of one database into this database",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "x", "full-schema",
     "back up the whole schema: keys, indexes, views, sequences, triggers, routines, events", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "k", "connections", "server connections ( default=1, restore 4 )", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_SWITCH, "q", "client-quoting", "quote values in the client, not on the server",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "ssl", "require an encrypted connection", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "ssl-ca", "certificate authority file that signed the server's certificate",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "ssl-cert", "client certificate file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "ssl-key", "client key file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "ssl-verify-server-cert",
     "refuse a server whose certificate does not verify for the host", wxCMD_LINE_VAL_NONE, 0},
    wxCMD_LINE_DESC_END,
};

// The table's row for a one-letter name, or null.
const wxCmdLineEntryDesc* FindShortName(char letter) {
  for (const wxCmdLineEntryDesc& entry : kOptionTable) {
    if (entry.shortName && entry.shortName[0] == letter && entry.shortName[1] == '\0') return &entry;
  }
  return nullptr;
}

}  // namespace

namespace {

// Calls visit with each value of the password option in argv[1..], found as
// the parser reads them.
template <typename Visit>
void ForEachPasswordValue(int argc, char** argv, Visit visit) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') continue;
    if (arg[1] == '-') {
      // Long form: "--name=value", "--name:value" or "--name value".
      char* name = arg + 2;
      const size_t nameLength = std::strcspn(name, "=:");
      for (const wxCmdLineEntryDesc& entry : kOptionTable) {
        if (entry.kind != wxCMD_LINE_OPTION || std::strlen(entry.longName) != nameLength ||
            std::strncmp(name, entry.longName, nameLength) != 0) {
          continue;
        }
        const bool isPassword = std::strcmp(entry.longName, "password") == 0;
        if (name[nameLength] != '\0') {
          if (isPassword) visit(name + nameLength + 1);
        } else if (i + 1 < argc) {
          ++i;
          if (isPassword) visit(argv[i]);
        }
      }
      continue;
    }
    // Short form: switches may be grouped ahead of one option letter, whose
    // value is the rest of the argument (after '=' or ':') or the next one.
    for (char* letter = arg + 1; *letter; ++letter) {
      const wxCmdLineEntryDesc* entry = FindShortName(*letter);
      if (entry && entry->kind == wxCMD_LINE_SWITCH) continue;
      if (!entry) break;
      char* value = letter + 1;
      if (*value == '\0') {
        if (i + 1 < argc) value = argv[++i];
      } else if (*value == '=' || *value == ':') {
        ++value;
      }
      if (*letter == 'w') visit(value);
      break;
    }
  }
}

void BlankText(char* text) { std::memset(text, 'x', std::strlen(text)); }

}  // namespace

CommandLine::CommandLine(std::vector<std::string> args) : parser_(kOptionTable) {
  // The parser only ever sees the password as x's, so none of its copies
  // (or of the conversions on the way) holds it.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  ForEachPasswordValue(static_cast<int>(argv.size()), argv.data(), [this](char* value) {
    ForgetSecret(&password_);
    password_ = value;
    BlankText(value);
  });
  // From8BitData keeps every byte; the parser's own decoding would follow the
  // locale and drop what it cannot convert.
  for (const std::string& arg : args) wideArgs_.push_back(BytesToWx(arg).ToStdWstring());
  for (std::wstring& arg : wideArgs_) wideArgv_.push_back(&arg[0]);
  wideArgv_.push_back(nullptr);
  parser_.SetCmdLine(static_cast<int>(wideArgs_.size()), wideArgv_.data());
  parser_.SetLogo(kLogoText);
}

std::string CommandLine::TakePassword() {
  std::string password;
  password.swap(password_);
  return password;
}

CommandLine::~CommandLine() { ForgetSecret(&password_); }

void CommandLine::ForgetValues() {
  for (std::wstring& arg : wideArgs_) std::fill(arg.begin(), arg.end(), L'\0');
  parser_.Reset();
}

CommandLine::ParseResult CommandLine::Parse() {
  switch (parser_.Parse(true)) {
    case 0: return ParseResult::kRun;
    case -1: return ParseResult::kHelp;
    default: return ParseResult::kSyntaxError;
  }
}

bool CommandLine::Found(const char* name) const { return parser_.Found(name); }

std::optional<std::string> CommandLine::Value(const char* name) const {
  wxString value;
  if (!parser_.Found(name, &value)) return std::nullopt;
  return WxToBytes(value);
}

namespace {

// The processors this process may run on, which a container or taskset may
// hold below the machine's count; 1 to 256.
int DefaultJobCount() {
  cpu_set_t allowed;
  int processors = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return processors <= 0 ? 1 : processors > 256 ? 256 : processors;
}

// A value outside [low, high] that is wholly a base-10 integer is refused
// with message + text; any other text that is not such an integer means
// fallback.
long long ReadRangedNumber(const std::string& text, long long low, long long high, long long fallback,
                           const char* message, std::vector<std::string>* refusals) {
  if (!LooksLikeBase10Integer(text)) return fallback;
  const auto value = ParseBase10Integer(text);
  if (!value || *value < low || *value > high) {
    refusals->push_back(message + text);
    return fallback;
  }
  return *value;
}

// The options a restore or verify does not use are refused rather than
// ignored: a scheduled job that passes them expects them to mean something.
const char* const kBackupOnly[] = {"usebasename", "notzip", "output", "name", "format_dt",
                                   "limit", "compression", "attachment", "jobs", "full-schema"};
const char* const kServerOptions[] = {"server", "port", "user", "password", "host", "connections"};

// The mode, its path, the target database and the connections; refuses the
// options the mode does not use.
void ReadRestoreSettings(const CommandLine& commandLine, RunSettings* settings) {
  const auto restore = commandLine.Value("restore");
  const auto verify = commandLine.Value("verify");
  if (restore && verify) settings->refusals.push_back("Options --restore and --verify exclude each other");
  const char* modeName = nullptr;
  if (restore) {
    settings->mode = RunSettings::Mode::kRestore;
    settings->sourcePath = *restore;
    settings->connections = 4;
    modeName = "--restore";
  } else if (verify) {
    settings->mode = RunSettings::Mode::kVerify;
    settings->sourcePath = *verify;
    modeName = "--verify";
  }
  if (auto into = commandLine.Value("into")) {
    settings->intoDatabase = *into;
    if (into->empty()) settings->refusals.push_back("Invalid into value: " + *into);
    if (!restore) settings->refusals.push_back("Option --into applies to --restore only");
  }
  if (auto connections = commandLine.Value("connections")) {
    if (IsConnectionsText(*connections)) {
      settings->connections = std::atoi(connections->c_str());
    } else {
      settings->refusals.push_back("Invalid connections value: " + *connections);
    }
  }
  if (!modeName) return;
  const auto refuse = [&](const char* name) {
    if (commandLine.Found(name)) {
      settings->refusals.push_back(std::string("Option --") + name + " does not apply to " + modeName);
    }
  };
  for (const char* name : kBackupOnly) refuse(name);
  if (verify) {
    for (const char* name : kServerOptions) refuse(name);
  }
}

}  // namespace

void ReadRunSettings(CommandLine& commandLine, RunSettings* settings) {
  const auto read = [&](const char* name, std::string* field) {
    if (auto value = commandLine.Value(name)) *field = *value;
  };
  if (commandLine.Found("log")) settings->logEnabled = true;
  if (commandLine.Found("usebasename")) settings->useBaseName = true;
  if (commandLine.Found("notzip")) settings->archiveMode = false;
  if (commandLine.Found("client-quoting")) settings->clientQuoting = true;
  if (commandLine.Found("full-schema")) settings->fullSchema = true;
  read("server", &settings->server);
  read("port", &settings->portText);
  settings->port = static_cast<uint32_t>(
      ReadRangedNumber(settings->portText, 1, 65535, 3306, "Invalid port value: ", &settings->refusals));
  read("user", &settings->user);
  settings->password = commandLine.TakePassword();
  read("database", &settings->database);
  read("host", &settings->host);
  if (auto output = commandLine.Value("output")) {
    settings->outputDir = *output;
  } else {
    // getcwd keeps the bytes of the path; wxGetCwd would decode them.
    char buffer[PATH_MAX];
    settings->outputDir = ::getcwd(buffer, sizeof buffer) ? buffer : "";
  }
  settings->archiveName = commandLine.Value("name");
  read("format_dt", &settings->dateTimeFormat);
  read("limit", &settings->limit);
  if (!settings->limit.empty() && !IsRowLimitText(settings->limit)) {
    settings->refusals.push_back("Invalid limit value: " + settings->limit);
  }
  if (auto compression = commandLine.Value("compression")) {
    settings->compressionLevel = static_cast<int>(
        ReadRangedNumber(*compression, 0, 9, 9, "Invalid compression level: ", &settings->refusals));
  }
  read("attachment", &settings->attachmentPath);
  read("table", &settings->table);
  settings->tls.require = commandLine.Found("ssl");
  settings->tls.verifyServer = commandLine.Found("ssl-verify-server-cert");
  read("ssl-ca", &settings->tls.ca);
  read("ssl-cert", &settings->tls.cert);
  read("ssl-key", &settings->tls.key);
  settings->jobs = DefaultJobCount();
  if (auto jobs = commandLine.Value("jobs")) {
    if (IsJobsText(*jobs)) {
      settings->jobs = std::atoi(jobs->c_str());
    } else {
      settings->refusals.push_back("Invalid jobs value: " + *jobs);
    }
  }
  ReadRestoreSettings(commandLine, settings);
  if (settings->mode == RunSettings::Mode::kBackup && settings->archiveName && *settings->archiveName == "-") {
    settings->streamOutput = true;
    if (!settings->archiveMode) {
      settings->refusals.push_back("Not write plain files to standard output");
    } else if (::isatty(STDOUT_FILENO) == 1) {
      // Binary on a terminal is never what was meant, and can change its state.
      settings->refusals.push_back("Not write the archive to a terminal");
    }
  }
}

void HidePasswordArgument(int argc, char** argv) { ForEachPasswordValue(argc, argv, BlankText); }
