/*
 * Fills settings->store for a run whose path lies in an object store and returns early for others.
 * Values are looked up in the defaults file before the environment, and problems are collected as
 * refusals so that one run can show several. The path is settled first, and the region before the
 * endpoint, which may be built from it.
 */
#include "app/store_settings.h"

#include <cstdlib>

#include "app/number_text.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The defaults file's value of key when it has one, else the variable's.
std::string Setting(const DefaultsFile& defaults, const char* key, const char* variable) {
  const std::optional<std::string>* entry = defaults.Find(key);
  // A key that is absent or has no value falls to the variable; one holding an empty string does
  // not.
  if (entry && *entry) return **entry;
  return Environment(variable);
}

}  // namespace

void ReadStoreSettings(const DefaultsFile& defaults, RunSettings* settings) {
  const bool backup = settings->mode == RunSettings::Mode::kBackup;
  if (backup) {
    if (settings->streamOutput || !IsS3Path(settings->outputDir)) return;
    // The archive's name is joined to the prefix with one slash.
    while (settings->outputDir.size() > 5 && settings->outputDir.back() == '/') settings->outputDir.pop_back();
    if (!settings->archiveMode) settings->refusals.push_back("Not write plain files to an object store");
  } else if (!IsS3Path(settings->sourcePath)) {
    return;
  }
  const std::string& path = backup ? settings->outputDir : settings->sourcePath;
  S3Location location;
  std::string reason;
  if (!ParseS3Path(path, &location, &reason)) {
    settings->refusals.push_back("Invalid object store path: " + path);
    return;
  }
  // No return here: the path did parse, so the settings below are still checked and their refusals
  // join this one.
  if (!backup && (location.key.empty() || location.key.back() == '/')) {
    settings->refusals.push_back("Invalid object store path: " + path + " (it names no object)");
  }
  S3Settings& store = settings->store;
  std::string region = Setting(defaults, "s3-region", "AWS_REGION");
  if (region.empty()) region = Environment("AWS_DEFAULT_REGION");
  // With no region found, store.region keeps the value it came with, and the default endpoint
  // below uses that.
  if (!region.empty()) store.region = region;
  store.endpoint = Setting(defaults, "s3-endpoint", "AWS_ENDPOINT_URL_S3");
  if (store.endpoint.empty()) store.endpoint = Environment("AWS_ENDPOINT_URL");
  if (store.endpoint.empty()) store.endpoint = "https://s3." + store.region + ".amazonaws.com";
  if (store.endpoint.compare(0, 7, "http://") != 0 && store.endpoint.compare(0, 8, "https://") != 0) {
    settings->refusals.push_back("Invalid object store endpoint: " + store.endpoint);
  }
  store.accessKey = Setting(defaults, "s3-access-key", "AWS_ACCESS_KEY_ID");
  store.secretKey = Setting(defaults, "s3-secret-key", "AWS_SECRET_ACCESS_KEY");
  store.sessionToken = Environment("AWS_SESSION_TOKEN");
  if (store.accessKey.empty() || store.secretKey.empty()) {
    settings->refusals.push_back("No credentials for " + path +
                                 ": set s3-access-key and s3-secret-key in the defaults file, or "
                                 "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  const std::string attempts = Environment("AWS_MAX_ATTEMPTS");
  // Unset leaves store.maxAttempts untouched; 1 and 20 are accepted, while 0, 21 and text that is
  // no number are refused.
  if (!attempts.empty()) {
    const auto value = ParseBase10Integer(attempts);
    if (value && *value >= 1 && *value <= 20) {
      store.maxAttempts = static_cast<int>(*value);
    } else {
      settings->refusals.push_back("Invalid AWS_MAX_ATTEMPTS value: " + attempts);
    }
  }
}
