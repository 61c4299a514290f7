// The object store that a run with an s3:// path talks to: endpoint, region
// and keys from the defaults file or the ecosystem's standard environment
// variables, read only for such a run so that no other run depends on them.
#pragma once

#include "app/defaults_file.h"
#include "app/run_settings.h"

// When the backup's output (-o) or the restore's or verify's path is an
// s3:// path, fills
// settings->store: each of the defaults file's s3-endpoint, s3-region,
// s3-access-key and s3-secret-key, else its variable: AWS_ENDPOINT_URL_S3
// or AWS_ENDPOINT_URL (default: the region's AWS endpoint), AWS_REGION or
// AWS_DEFAULT_REGION (default us-east-1), AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY; then AWS_SESSION_TOKEN and AWS_MAX_ATTEMPTS. A
// missing key, an endpoint that is no http(s) URL, a bad path or file mode
// into a store is added to settings->refusals. A backup's prefix loses its
// trailing slashes.
void ReadStoreSettings(const DefaultsFile& defaults, RunSettings* settings);
