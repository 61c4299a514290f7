#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include <wx/msgout.h>

#include "app/defaults_file.h"
#include "app/number_text.h"
#include "app/store_settings.h"
#include "text/secret_text.h"
#include "text/wx_bytes.h"

const char* const kVersionText = "1.1";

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
    {wxCMD_LINE_OPTION, nullptr, "socket", "connect through this Unix socket instead of server and port",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "defaults-file",
     "read connection settings from groups [client] and [quorlin] of this option file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "ask-password", "ask for the password on the terminal", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "version", "show the version and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "exclude",
     "leave out databases (DB) or tables (DB.TABLE) that match: * any bytes, ? one byte, \\ the next byte as it is",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "users",
     "back up the accounts, roles and grants as statements; restore the accounts missing on the server",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "s3-ca", "certificate authority file that signed the object store's certificate",
     wxCMD_LINE_VAL_STRING, 0},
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

namespace {

class SilentOutput : public wxMessageOutput {
 public:
  void Output(const wxString&) override {}
};

}  // namespace

CommandLine::Kind CommandLine::Peek(std::vector<std::string> args) {
  // Moved, so the password is blanked in the only copy made of argv.
  CommandLine peek(std::move(args));
  SilentOutput silent;
  wxMessageOutput* const previous = wxMessageOutput::Set(&silent);
  const int result = peek.parser_.Parse(false);
  wxMessageOutput::Set(previous);
  if (result != 0) return Kind::kGuarded;
  if (peek.Found("version")) return Kind::kVersion;
  return peek.Found("restore") || peek.Found("verify") ? Kind::kUnguarded : Kind::kGuarded;
}

bool CommandLine::Found(const char* name) const { return parser_.Found(name); }

std::optional<std::string> CommandLine::Value(const char* name) const {
  wxString value;
  if (!parser_.Found(name, &value)) return std::nullopt;
  return WxToBytes(value);
}

std::vector<std::string> CommandLine::Values(const char* name) const {
  // The parser's own lookup keeps only the last value of a repeated option;
  // its list of arguments keeps every one.
  const wxString wanted = wxString::FromAscii(name);
  std::vector<std::string> values;
  for (const wxCmdLineArg& arg : parser_.GetArguments()) {
    if (arg.GetKind() == wxCMD_LINE_OPTION && (arg.GetLongName() == wanted || arg.GetShortName() == wanted)) {
      values.push_back(WxToBytes(arg.GetStrVal()));
    }
  }
  return values;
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
const char* const kServerOptions[] = {"server", "port",   "user",   "password",
                                      "host",   "socket", "ask-password", "connections"};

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
    // Verify checks the accounts script whenever a backup holds one.
    refuse("users");
  }
}

}  // namespace

namespace {

// The keys of the defaults file that set the connection and the object
// store. [quorlin] holds nothing else; [client] may hold other programs'
// settings, which are left alone.
const char* const kConnectionKeys[] = {"user",         "password",      "host",          "port",
                                       "socket",       "ssl-ca",        "ssl-cert",      "ssl-key",
                                       "ssl-verify-server-cert",        "ssl",           "s3-endpoint",
                                       "s3-region",    "s3-access-key", "s3-secret-key", "s3-ca"};

// The defaults file the options name, read and checked; refusals in
// settings->refusals. Nothing is read without the option.
void ReadDefaults(const CommandLine& commandLine, DefaultsFile* defaults, RunSettings* settings) {
  const auto path = commandLine.Value("defaults-file");
  if (!path) return;
  std::string reason;
  if (ReadDefaultsFile(*path, defaults, &reason)) {
    for (const auto& entry : defaults->quorlin) {
      const auto& known = kConnectionKeys;
      if (std::find_if(std::begin(known), std::end(known),
                       [&](const char* key) { return entry.first == key; }) == std::end(known)) {
        reason = "unknown key " + entry.first + " in [quorlin]";
        break;
      }
    }
  }
  if (!reason.empty()) settings->refusals.push_back("Not read defaults file " + *path + ": " + reason);
}

// A yes-or-no key of the defaults file: alone or with 1, 0, on, off, true
// or false, as the stock client reads it.
std::optional<bool> DefaultsSwitch(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string text = *value;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "1" || text == "on" || text == "true") return true;
  if (text == "0" || text == "off" || text == "false") return false;
  return std::nullopt;
}

}  // namespace

void ReadRunSettings(CommandLine& commandLine, RunSettings* settings) {
  // Read first: the values below come from the command line, else from it.
  DefaultsFile defaults;
  ReadDefaults(commandLine, &defaults, settings);
  const auto defaultsPath = commandLine.Value("defaults-file");
  const auto refuseDefault = [&](const std::string& key, const std::string& why) {
    settings->refusals.push_back("Not read defaults file " + *defaultsPath + ": " + key + " " + why);
  };
  // The command line's value, else the defaults file's under key.
  const auto setting = [&](const char* name, const char* key) -> std::optional<std::string> {
    if (auto value = commandLine.Value(name)) return value;
    const std::optional<std::string>* entry = key ? defaults.Find(key) : nullptr;
    if (!entry) return std::nullopt;
    if (!*entry) {
      refuseDefault(key, "needs a value");
      return std::nullopt;
    }
    return *entry;
  };
  const auto read = [&](const char* name, std::string* field, const char* key = nullptr) {
    if (auto value = setting(name, key)) *field = *value;
  };
  const auto readSwitch = [&](const char* name, bool* field) {
    if (commandLine.Found(name)) {
      *field = true;
    } else if (const std::optional<std::string>* entry = defaults.Find(name)) {
      const std::optional<bool> on = DefaultsSwitch(*entry);
      if (on) {
        *field = *on;
      } else {
        refuseDefault(name, "is neither on nor off: " + **entry);
      }
    }
  };
  if (commandLine.Found("log")) settings->logEnabled = true;
  if (commandLine.Found("usebasename")) settings->useBaseName = true;
  if (commandLine.Found("notzip")) settings->archiveMode = false;
  if (commandLine.Found("client-quoting")) settings->clientQuoting = true;
  if (commandLine.Found("full-schema")) settings->fullSchema = true;
  read("server", &settings->server, "host");
  read("port", &settings->portText, "port");
  settings->port = static_cast<uint32_t>(
      ReadRangedNumber(settings->portText, 1, 65535, 3306, "Invalid port value: ", &settings->refusals));
  read("user", &settings->user, "user");
  settings->askPassword = commandLine.Found("ask-password");
  if (commandLine.Found("password")) {
    settings->password = commandLine.TakePassword();
    if (settings->askPassword) {
      settings->refusals.push_back("Options --ask-password and --password exclude each other");
    }
  } else if (!settings->askPassword) {
    // Straight from the file's value, which it overwrites when it goes: no
    // other copy of the password is made.
    if (const std::optional<std::string>* entry = defaults.Find("password")) {
      if (*entry) {
        settings->password = **entry;
      } else {
        refuseDefault("password", "needs a value");
      }
    }
  }
  for (const std::string& database : commandLine.Values("database")) {
    // An empty value means every database, as when the option is absent.
    if (!database.empty()) AddOnce(&settings->selection.databases, database);
  }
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
  for (const std::string& table : commandLine.Values("table")) {
    if (!table.empty()) AddOnce(&settings->selection.tables, table);
  }
  readSwitch("ssl", &settings->tls.require);
  readSwitch("ssl-verify-server-cert", &settings->tls.verifyServer);
  read("ssl-ca", &settings->tls.ca, "ssl-ca");
  read("ssl-cert", &settings->tls.cert, "ssl-cert");
  read("ssl-key", &settings->tls.key, "ssl-key");
  // A server or port on the command line outranks a socket from the file.
  const bool tcpOnCommandLine = commandLine.Found("server") || commandLine.Found("port");
  read("socket", &settings->socket, tcpOnCommandLine ? nullptr : "socket");
  if (commandLine.Found("socket") && settings->socket.empty()) {
    settings->refusals.push_back("Invalid socket value: " + settings->socket);
  }
  settings->jobs = DefaultJobCount();
  if (auto jobs = commandLine.Value("jobs")) {
    if (IsJobsText(*jobs)) {
      settings->jobs = std::atoi(jobs->c_str());
    } else {
      settings->refusals.push_back("Invalid jobs value: " + *jobs);
    }
  }
  ReadRestoreSettings(commandLine, settings);
  settings->users = commandLine.Found("users");
  std::vector<std::string> excludes;
  for (const std::string& text : commandLine.Values("exclude")) AddOnce(&excludes, text);
  for (const std::string& text : excludes) {
    NamePattern pattern;
    if (ParseNamePattern(text, &pattern)) {
      settings->selection.excludes.push_back(pattern);
    } else {
      settings->refusals.push_back("Invalid exclude value: " + text);
    }
  }
  if (settings->mode == RunSettings::Mode::kBackup && settings->archiveName && *settings->archiveName == "-") {
    settings->streamOutput = true;
    if (!settings->archiveMode) {
      settings->refusals.push_back("Not write plain files to standard output");
    } else if (::isatty(STDOUT_FILENO) == 1) {
      // Binary on a terminal is never what was meant, and can change its state.
      settings->refusals.push_back("Not write the archive to a terminal");
    }
  }
  read("s3-ca", &settings->store.caFile, "s3-ca");
  ReadStoreSettings(defaults, settings);
}

void HidePasswordArgument(int argc, char** argv) { ForEachPasswordValue(argc, argv, BlankText); }
