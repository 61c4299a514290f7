#include "app/store_settings.h"

#include <cstdlib>

#include "app/number_text.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

void ReadStoreSettings(RunSettings* settings) {
  const std::string& path = settings->sourcePath;
  if (settings->mode == RunSettings::Mode::kBackup || !IsS3Path(path)) return;
  S3Location location;
  std::string reason;
  if (!ParseS3Path(path, &location, &reason)) {
    settings->refusals.push_back("Invalid object store path: " + path);
    return;
  }
  if (location.key.empty() || location.key.back() == '/') {
    settings->refusals.push_back("Invalid object store path: " + path + " (it names no object)");
  }
  S3Settings& store = settings->store;
  std::string region = Environment("AWS_REGION");
  if (region.empty()) region = Environment("AWS_DEFAULT_REGION");
  if (!region.empty()) store.region = region;
  store.endpoint = Environment("AWS_ENDPOINT_URL_S3");
  if (store.endpoint.empty()) store.endpoint = Environment("AWS_ENDPOINT_URL");
  if (store.endpoint.empty()) store.endpoint = "https://s3." + store.region + ".amazonaws.com";
  if (store.endpoint.compare(0, 7, "http://") != 0 && store.endpoint.compare(0, 8, "https://") != 0) {
    settings->refusals.push_back("Invalid object store endpoint: " + store.endpoint);
  }
  store.accessKey = Environment("AWS_ACCESS_KEY_ID");
  store.secretKey = Environment("AWS_SECRET_ACCESS_KEY");
  store.sessionToken = Environment("AWS_SESSION_TOKEN");
  if (store.accessKey.empty() || store.secretKey.empty()) {
    settings->refusals.push_back("No credentials for " + path +
                                 ": set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  const std::string attempts = Environment("AWS_MAX_ATTEMPTS");
  if (!attempts.empty()) {
    const auto value = ParseBase10Integer(attempts);
    if (value && *value >= 1 && *value <= 20) {
      store.maxAttempts = static_cast<int>(*value);
    } else {
      settings->refusals.push_back("Invalid AWS_MAX_ATTEMPTS value: " + attempts);
    }
  }
}
