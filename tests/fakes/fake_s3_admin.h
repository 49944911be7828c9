#pragma once

// A MinIO-compatible S3 admin endpoint on 127.0.0.1 for tests of the bucket quota. Every request
// must carry a valid AWS Signature Version 4 (region "us-east-1", service "s3") made with the
// keys the fake was given, and a x-amz-content-sha256 equal to the hash of its body; anything
// else is answered 403 with an S3 error ("InvalidAccessKeyId", "SignatureDoesNotMatch",
// "XAmzContentSHA256Mismatch", "AccessDenied"). It serves
//   PUT /minio/admin/v3/set-bucket-quota?bucket=B   JSON {"size"|"quota": bytes, "quotatype"}
//   GET /minio/admin/v3/get-bucket-quota?bucket=B   the stored quota as JSON, 404 when none
// and records each bucket's quota.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_fake_server.h"

namespace keelbox::fakes {

class FakeS3Admin {
 public:
  struct Quota {
    int64_t bytes = 0;
    std::string type;  // "hard"
  };

  FakeS3Admin(std::string access_key, std::string secret_key);

  // "127.0.0.1:<port>", as an admin client takes it.
  std::string endpoint() const;
  std::optional<Quota> quota(std::string_view bucket) const;
  // Requests answered 403 for their signature or keys.
  int refused() const;
  std::vector<HttpFakeServer::Request> requests() const { return server_.requests(); }

 private:
  HttpFakeServer::Reply Serve(const HttpFakeServer::Request& request);

  const std::string access_key_;
  const std::string secret_key_;
  mutable std::mutex mu_;
  std::map<std::string, Quota, std::less<>> quotas_;
  int refused_ = 0;
  HttpFakeServer server_;  // last: its threads stop before the members above go
};

}  // namespace keelbox::fakes
