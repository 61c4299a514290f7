#include "app/command_line.h"

#include <climits>
#include <cstring>
#include <unistd.h>

#include "app/number_text.h"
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
    wxCMD_LINE_DESC_END,
};

}  // namespace

CommandLine::CommandLine(const std::vector<std::string>& args) : parser_(kOptionTable) {
  // From8BitData keeps every byte; the parser's own decoding would follow the
  // locale and drop what it cannot convert.
  for (const std::string& arg : args) wideArgs_.push_back(BytesToWx(arg).ToStdWstring());
  for (std::wstring& arg : wideArgs_) wideArgv_.push_back(&arg[0]);
  wideArgv_.push_back(nullptr);
  parser_.SetCmdLine(static_cast<int>(wideArgs_.size()), wideArgv_.data());
  parser_.SetLogo(kLogoText);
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

void ReadRunSettings(const CommandLine& commandLine, RunSettings* settings, RunChoices* choices) {
  const auto read = [&](const char* name, std::string* field) {
    if (auto value = commandLine.Value(name)) *field = *value;
  };
  if (commandLine.Found("log")) settings->logEnabled = true;
  if (commandLine.Found("usebasename")) choices->useBaseName = true;
  read("server", &settings->server);
  read("port", &settings->portText);
  read("user", &settings->user);
  read("password", &settings->password);
  settings->database.clear();
  read("database", &settings->database);
  read("host", &settings->host);
  settings->dateTimeFormat = commandLine.Value("format_dt").value_or("%Y%m%d%H%M%S");
  if (auto output = commandLine.Value("output")) {
    settings->outputDir = *output;
  } else {
    // getcwd keeps the bytes of the path; wxGetCwd would decode them.
    char buffer[PATH_MAX];
    settings->outputDir = ::getcwd(buffer, sizeof buffer) ? buffer : "";
  }
  read("limit", &settings->limit);
  if (commandLine.Found("notzip")) settings->archiveMode = false;
  choices->portNumber = 3306;
  if (auto port = ParseBase10Integer(settings->portText)) choices->portNumber = static_cast<uint32_t>(*port);
  read("table", &settings->table);
}

void HidePasswordArgument(int argc, char** argv) {
  const auto blank = [](char* text) { std::memset(text, 'x', std::strlen(text)); };
  const auto takesValue = [](const char* arg) {
    if (arg[0] != '-') return false;
    if (arg[1] == '-') {
      for (const wxCmdLineEntryDesc& entry : kOptionTable) {
        if (entry.kind == wxCMD_LINE_OPTION && std::strcmp(arg + 2, entry.longName) == 0) return true;
      }
      return false;
    }
    return arg[1] != '\0' && arg[2] == '\0' && std::strchr("spuwdhonfmcat", arg[1]) != nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (std::strcmp(arg, "-w") == 0 || std::strcmp(arg, "--password") == 0) {
      if (i + 1 < argc) blank(argv[++i]);
    } else if (takesValue(arg)) {
      ++i;  // the next argument is another option's value, whatever it looks like
    } else if (std::strncmp(arg, "--password", 10) == 0 && (arg[10] == '=' || arg[10] == ':')) {
      blank(arg + 11);
    } else if (arg[0] == '-' && arg[1] == 'w') {
      char* value = arg + 2;
      if (*value == '=' || *value == ':') ++value;
      blank(value);
    }
  }
}
