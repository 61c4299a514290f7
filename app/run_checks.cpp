#include "app/run_checks.h"

#include "app/number_text.h"
#include "log/console.h"
#include "log/log_file.h"

namespace {

void Refuse(const std::string& text, bool* ok) {
  ConsoleMessage(text);
  WriteLogLine(text, kErrorLogName);
  *ok = false;
}

}  // namespace

bool CheckRunSettings(const RunSettings& settings, const CommandLine& commandLine) {
  bool ok = true;
  if (LooksLikeBase10Integer(settings.portText)) {
    const auto port = ParseBase10Integer(settings.portText);
    if (!port || *port < 1 || *port > 65535) Refuse("Invalid port value: " + settings.portText, &ok);
  }
  if (!settings.limit.empty() && !IsRowLimitText(settings.limit)) {
    Refuse("Invalid limit value: " + settings.limit, &ok);
  }
  if (auto compression = commandLine.Value("compression")) {
    if (LooksLikeBase10Integer(*compression)) {
      const auto level = ParseBase10Integer(*compression);
      if (!level || *level < 0 || *level > 9) Refuse("Invalid compression level: " + *compression, &ok);
    }
  }
  if (auto jobs = commandLine.Value("jobs")) {
    if (!IsJobsText(*jobs)) Refuse("Invalid jobs value: " + *jobs, &ok);
  }
  return ok;
}
