/*
 * Computes an AWS Signature Version 4 for an HTTP request and returns it as headers.
 * SignedRequestHeaders handles a whole request: it stamps the time, hashes the body and passes
 * both with the host to SignV4, which builds the canonical request, hashes it into the string to
 * sign and signs that with a key derived from the secret. The receiver rebuilds the same text from
 * what it gets, so method, path, query, signed headers and body have to be sent just as they were
 * signed.
 */
#include "outbound/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace keelbox::outbound {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kHexDigits = "0123456789abcdef";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string Hex(const Digest& d) {
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
  }
  return out;
}

// The key's length is passed explicitly because derived keys are raw digests that may contain zero
// bytes. SHA-256 fills the whole of mac, so len is not needed afterwards.
Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len);
  return mac;
}

// The view points into d, so the digest has to outlive it.
std::string_view AsText(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A header value with its ends trimmed and every run of white space inside made one space.
void AppendHeaderValue(std::string& out, std::string_view v) {
  // A space is held back until another visible character follows, which drops trailing white
  // space, and is held only once something was written, which drops leading white space: "  a   b
  // " becomes "a b".
  bool space = false;
  bool started = false;
  for (char c : v) {
    if (IsSpace(c)) {
      space = started;
      continue;
    }
    if (space) out += ' ';
    space = false;
    started = true;
    out += c;
  }
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return Hex(d);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taking each byte as unsigned keeps c >> 4 within 0 to 15 for bytes above 0x7f. A space becomes
  // %20, and a slash becomes %2F unless keep_slash is set.
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xf];
    }
  }
  return out;
}

std::string CanonicalQuery(std::span<const std::pair<std::string, std::string>> query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting comes after encoding because the signature scheme orders the encoded names; equal
  // names are then ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  // gmtime_r gives UTC, which the trailing Z stands for; the epoch comes out as 19700101T000000Z.
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

SigV4Signature SignV4(const SigV4Request& request, const SigV4Credentials& credentials,
                      std::string_view amz_date) {
  SigV4Signature sig;

  // Headers by lowercase name, in a stable order so that values of one name keep theirs.
  std::vector<std::pair<std::string, std::string_view>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
    headers.emplace_back(std::move(lower), value);
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string& creq = sig.canonical_request;
  creq += request.method;
  creq += '\n';
  // The path has to arrive unencoded: a %20 already in it would be encoded again as %2520.
  creq += UriEncode(request.path.empty() ? "/" : request.path, true);
  creq += '\n';
  creq += CanonicalQuery(request.query);
  creq += '\n';
  for (size_t i = 0; i < headers.size(); ++i) {
    // Sorting has made equal names neighbours, so comparing with the previous one is enough. Their
    // values share one line and the name is listed once: a:1 and a:2 give "a:1,2" and a single "a"
    // in signed_headers.
    const bool same_as_before = i > 0 && headers[i].first == headers[i - 1].first;
    if (same_as_before) {
      creq += ',';
    } else {
      if (i > 0) creq += '\n';
      creq += headers[i].first;
      creq += ':';
      if (!sig.signed_headers.empty()) sig.signed_headers += ';';
      sig.signed_headers += headers[i].first;
    }
    AppendHeaderValue(creq, headers[i].second);
  }
  // The first newline ends the last header line and the second makes the blank line before the
  // signed names. Without headers there is no line to end, so only the second is written.
  if (!headers.empty()) creq += '\n';
  creq += '\n';
  creq += sig.signed_headers;
  creq += '\n';
  creq += request.payload_hash;

  // The scope's day is cut from the same timestamp that is signed, so the two cannot disagree
  // around midnight.
  const std::string_view date = amz_date.substr(0, 8);
  std::string scope;
  scope.append(date).append("/").append(credentials.region).append("/");
  scope.append(credentials.service).append("/aws4_request");

  std::string& sts = sig.string_to_sign;
  sts.append(kAlgorithm).append("\n").append(amz_date).append("\n").append(scope).append("\n");
  sts += Sha256Hex(creq);

  std::string secret = "AWS4";
  secret += credentials.secret_key;
  // Each digest is the key of the next step, so the order of date, region, service and terminator
  // is fixed and matches the order in scope.
  const Digest k_date = HmacSha256(secret, date);
  const Digest k_region = HmacSha256(AsText(k_date), credentials.region);
  const Digest k_service = HmacSha256(AsText(k_region), credentials.service);
  const Digest k_signing = HmacSha256(AsText(k_service), "aws4_request");
  sig.signature = Hex(HmacSha256(AsText(k_signing), sts));
  std::fill(secret.begin(), secret.end(), '\0');

  sig.authorization.append(kAlgorithm).append(" Credential=").append(credentials.access_key);
  sig.authorization.append("/").append(scope).append(", SignedHeaders=");
  sig.authorization.append(sig.signed_headers).append(", Signature=").append(sig.signature);
  return sig;
}

core::HttpHeaders SignedRequestHeaders(const SigV4Credentials& credentials, std::string_view method,
                                       std::string_view host, std::string_view path,
                                       const QueryParams& query, std::string_view body,
                                       std::chrono::system_clock::time_point now) {
  core::HttpHeaders out;
  out.emplace_back("x-amz-date", AmzDate(now));
  out.emplace_back("x-amz-content-sha256", Sha256Hex(body));
  // The host is signed but not returned, so the caller has to send a Host header with the same
  // text. The other two are picked by position, which ties them to the order of the appends above.
  const std::pair<std::string, std::string> signed_headers[] = {
      {"host", std::string(host)}, out[0], out[1]};
  const SigV4Signature sig = SignV4(SigV4Request{.method = method,
                                                 .path = path,
                                                 .query = query,
                                                 .headers = signed_headers,
                                                 .payload_hash = out[1].second},
                                    credentials, out[0].second);
  out.emplace_back("Authorization", sig.authorization);
  return out;
}

}  // namespace keelbox::outbound
