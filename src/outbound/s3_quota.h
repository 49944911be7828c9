#pragma once

// The hard quota of a bucket, set through the S3 admin API that MinIO-compatible endpoints serve
// ("/minio/admin/v3/set-bucket-quota", "/minio/admin/v3/get-bucket-quota"), signed with AWS
// Signature Version 4 (sigv4.h).

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"

namespace keelbox::outbound {

// Sets a hard quota of `space` GiB (a decimal integer; 0 when it does not parse) on `bucket`
// at `endpoint` (host and port), then reads it back into the log. Errors are logged and
// returned.
Status SetQuota(core::HttpClient& http, core::Clock& clock, std::string_view endpoint,
                std::string_view access_key, std::string_view secret_key, bool use_tls,
                std::string_view space, std::string_view bucket);

// The same with the quota given in bytes: the storage deployment sets the owner's bucket to
// exactly its free space.
Status SetQuotaBytes(core::HttpClient& http, core::Clock& clock, std::string_view endpoint,
                     std::string_view access_key, std::string_view secret_key, bool use_tls,
                     int64_t bytes, std::string_view bucket);

}  // namespace keelbox::outbound
