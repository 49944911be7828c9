#pragma once

// AWS Signature Version 4 of an HTTP request (header form, "AWS4-HMAC-SHA256"), as S3 and the
// MinIO admin API expect it. SignV4 builds the canonical request, the string to sign and the
// Authorization value from exactly the headers given; SignedRequestHeaders is the form a
// client uses, adding x-amz-date and x-amz-content-sha256 and signing them with the Host.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"

namespace keelbox::outbound {

inline constexpr std::string_view kSigV4DefaultRegion = "us-east-1";

struct SigV4Credentials {
  std::string_view access_key;
  std::string_view secret_key;
  std::string_view region = kSigV4DefaultRegion;
  std::string_view service = "s3";
};

// Query parameters, names and values not encoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct SigV4Request {
  std::string_view method;
  std::string_view path = "/";  // not encoded; every segment is encoded for signing
  std::span<const std::pair<std::string, std::string>> query{};
  // Every header to sign, in any order and case; Host and x-amz-date among them. Headers of the
  // same name are joined with "," in the order given.
  std::span<const std::pair<std::string, std::string>> headers{};
  std::string_view payload_hash;  // lowercase hex SHA-256 of the body
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // lowercase hex
  std::string authorization;   // the Authorization header value
};

// Signs `request` at `amz_date` ("20150830T123600Z").
SigV4Signature SignV4(const SigV4Request& request, const SigV4Credentials& credentials,
                      std::string_view amz_date);

// The headers that authorize a request to `host` ("127.0.0.1:9000", sent as the Host header):
// x-amz-date of `now`, x-amz-content-sha256 of `body` and Authorization. Host is not among them;
// an HTTP client sends it from the URL.
core::HttpHeaders SignedRequestHeaders(const SigV4Credentials& credentials, std::string_view method,
                                       std::string_view host, std::string_view path,
                                       const QueryParams& query, std::string_view body,
                                       std::chrono::system_clock::time_point now);

// "20150830T123600Z" of a UTC time.
std::string AmzDate(std::chrono::system_clock::time_point t);
// Lowercase hex SHA-256.
std::string Sha256Hex(std::string_view data);
// Percent-encoding of everything but the unreserved characters (A-Z a-z 0-9 - _ . ~), with "/"
// kept as it is when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);
// The sorted, encoded "name=value&..." of `query`; the canonical form is also a valid URL query.
std::string CanonicalQuery(std::span<const std::pair<std::string, std::string>> query);

}  // namespace keelbox::outbound
