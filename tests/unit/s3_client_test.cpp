#include "output/s3_client.h"

#include <gtest/gtest.h>

namespace {

// Whether every byte the string's buffer holds, to its capacity, is zero.
bool ZeroedToCapacity(const std::string& text) {
  for (size_t i = 0; i < text.capacity(); ++i) {
    if (text.data()[i] != '\0') return false;
  }
  return true;
}

TEST(S3ClientTest, TheClientTakesTheSettingsSecretsAndLeavesTheRestAsItWas) {
  S3Settings settings;
  settings.endpoint = "http://127.0.0.1:1";
  settings.accessKey = "AKIAEXAMPLEKEYID0001";
  settings.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  settings.sessionToken = "FwoGZXIvYXdzEXAMPLETOKENFwoGZXIvYXdzEXAMPLETOKEN";
  RunReporter reporter(false);
  const S3Client client(&settings, reporter);
  EXPECT_TRUE(settings.secretKey.empty());
  EXPECT_TRUE(settings.sessionToken.empty());
  // Overwritten where they lay, not only cut to no length.
  EXPECT_TRUE(ZeroedToCapacity(settings.secretKey));
  EXPECT_TRUE(ZeroedToCapacity(settings.sessionToken));
  EXPECT_EQ(settings.endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(settings.accessKey, "AKIAEXAMPLEKEYID0001");
}

}  // namespace
