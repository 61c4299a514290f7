// The object store that a run with an s3:// path talks to: endpoint, region
// and keys in the ecosystem's standard environment variables, read only for
// such a run so that no other run depends on them.
#pragma once

#include "app/run_settings.h"

// When the restore's or verify's path is an s3:// path, fills settings->store from AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL
// (default: the region's AWS endpoint), AWS_REGION or AWS_DEFAULT_REGION
// (default us-east-1), AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN and AWS_MAX_ATTEMPTS. A missing key, an endpoint that
// is no http(s) URL or a bad path is added to settings->refusals.
void ReadStoreSettings(RunSettings* settings);
