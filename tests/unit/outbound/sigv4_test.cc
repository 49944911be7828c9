/*
 * Checks request signing stage by stage: the canonical request, the string to sign made from it,
 * and the Authorization header that carries the signature. A table of published vectors goes
 * through SignV4 first. The headers that the client would send are then compared with a signature
 * computed again from their parts. The last test takes the encoding and query helpers alone. Dates
 * are passed in as arguments, so the expected signatures do not depend on when the tests run.
 */
#include "outbound/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace keelbox::outbound {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The published AWS Signature Version 4 test suite: its fixed credentials, date, region and
// service, and for each case the request, the canonical request (.creq), the string to sign
// (.sts, where given here) and the Authorization header (.authz).
constexpr std::string_view kDate = "20150830T123600Z";
// SHA-256 of an empty body, which forms the last line of the canonical request in the cases
// without one.
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const SigV4Credentials kSuite{.access_key = "AKIDEXAMPLE",
                              .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                              .region = "us-east-1",
                              .service = "service"};

// The request fields are given as a caller would pass them: raw path bytes, mixed-case header
// names, any order. The expected strings hold the encoded, lowercased and sorted forms.
struct Vector {
  std::string name;
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
  std::string body;
  // Line by line: method, encoded path, sorted query (an empty line if there is none), one line
  // for each header, an empty line, the signed header names joined by semicolons, and the hash of
  // the body.
  std::string creq;
  // Algorithm, date, credential scope and the SHA-256 of creq, one on each line.
  std::string sts;  // empty: not checked on its own
  std::string authz;
};

// After the plain request, each case adds a rule. Param2 and Param1 come out sorted by name; a
// form body changes the last line to its own hash; header values lose their outer spaces and inner
// runs shrink to one; headers are sorted by name; the three bytes of a non-ASCII path become
// %E1%88%B4; a space in a path becomes %20.
std::vector<Vector> Vectors() {
  const Pairs plain = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", std::string(kDate)}};
  // A std::string and not the view, because the + that appends it to a literal needs one on one
  // side.
  const std::string empty(kEmptyHash);
  return {
      {"get-vanilla",
       "GET",
       "/",
       {},
       plain,
       "",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           empty,
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       plain,
       "",
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           empty,
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Host", "example.amazonaws.com"},
        {"X-Amz-Date", std::string(kDate)}},
       "Param1=value1",
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-header-value-trim",
       "GET",
       "/",
       {},
       {{"Host", "example.amazonaws.com"},
        {"My-Header1", "  value1  "},
        {"My-Header2", "  \"a   b   c\"  "},
        {"X-Amz-Date", std::string(kDate)}},
       "",
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
       "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n" +
           empty,
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;my-header1;my-header2;x-amz-date, "
       "Signature=acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-header-key-sort",
       "POST",
       "/",
       {},
       {{"X-Amz-Date", std::string(kDate)},
        {"My-Header1", "value1"},
        {"Host", "example.amazonaws.com"}},
       "",
       "POST\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nx-amz-date:20150830T123600Z\n\n"
       "host;my-header1;x-amz-date\n" +
           empty,
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;my-header1;x-amz-date, "
       "Signature=c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"get-utf8",
       "GET",
       "/\xe1\x88\xb4",
       {},
       plain,
       "",
       "GET\n/%E1%88%B4\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\n" +
           empty,
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space",
       "GET",
       "/example space/",
       {},
       plain,
       "",
       "GET\n/example%20space/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\n" +
           empty,
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
  };
}

TEST(SigV4Test, PublishedSuiteVectorsByteForByte) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    // SignV4 gets the hash of the body and not the body, so the caller has to compute it first.
    const std::string hash = Sha256Hex(v.body);
    const SigV4Signature sig = SignV4(SigV4Request{.method = v.method,
                                                   .path = v.path,
                                                   .query = v.query,
                                                   .headers = v.headers,
                                                   .payload_hash = hash},
                                      kSuite, kDate);
    // Checked in the order in which they are derived. A wrong canonical request also spoils the
    // two later values, so the first failure reported names the stage to look at.
    EXPECT_EQ(sig.canonical_request, v.creq);
    if (!v.sts.empty()) {
      EXPECT_EQ(sig.string_to_sign, v.sts);
    }
    EXPECT_EQ(sig.authorization, v.authz);
  }
}

TEST(SigV4Test, ClientHeadersSignHostDateAndPayloadHash) {
  // The same instant as kDate, 12:36 UTC on that day, so the calls that take a time and those that
  // take a text can be compared.
  const auto now = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} +
                   std::chrono::hours(12) + std::chrono::minutes(36);
  EXPECT_EQ(AmzDate(now), kDate);

  const QueryParams query = {{"bucket", "my bucket"}};
  const core::HttpHeaders headers = SignedRequestHeaders(
      kSuite, "PUT", "127.0.0.1:9000", "/minio/admin/v3/set-bucket-quota", query, "{}", now);
  // Host is signed as well but is not among the headers returned, so whoever sends the request
  // must send exactly the host and port that were signed.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-amz-date", std::string(kDate)}));
  EXPECT_EQ(headers[1].first, "x-amz-content-sha256");
  EXPECT_EQ(headers[1].second, Sha256Hex("{}"));
  EXPECT_EQ(headers[2].first, "Authorization");

  // The same request signed from its parts, as a server recomputes it.
  const Pairs sent = {{"Host", "127.0.0.1:9000"}, headers[0], headers[1]};
  const SigV4Signature sig = SignV4(SigV4Request{.method = "PUT",
                                                 .path = "/minio/admin/v3/set-bucket-quota",
                                                 .query = query,
                                                 .headers = sent,
                                                 .payload_hash = headers[1].second},
                                    kSuite, kDate);
  // Equal only if the method, path, query, host, date and body hash all went into the signature as
  // given.
  EXPECT_EQ(headers[2].second, sig.authorization);
  // The query has a line of its own, and the space in the bucket name is written as %20, not as a
  // plus sign.
  EXPECT_NE(sig.canonical_request.find("\nbucket=my%20bucket\n"), std::string::npos);
  // Sorted by name: the content hash comes before the date here, although `sent` lists them the
  // other way round.
  EXPECT_NE(sig.authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
}

TEST(SigV4Test, UriEncodeKeepsOnlyUnreservedAndOptionallySlash) {
  // With false the slash is encoded too, giving %2F. A plus sign becomes %2B, so it cannot be read
  // as a space, and a letter of two UTF-8 bytes becomes two escapes, %C5%BE.
  EXPECT_EQ(UriEncode("a b+c/\xc5\xbe~._-", false), "a%20b%2Bc%2F%C5%BE~._-");
  // With true the slash stays, as it separates the segments of a path.
  EXPECT_EQ(UriEncode("a b/c", true), "a%20b/c");
  // Sorted by name and then by value, so a=1 comes before a=x%3Dy although it was given later. The
  // equals sign inside a value is encoded, which keeps it apart from the one between name and
  // value.
  EXPECT_EQ(CanonicalQuery(QueryParams{{"b", "2"}, {"a", "x=y"}, {"a", "1"}}), "a=1&a=x%3Dy&b=2");
}

}  // namespace
}  // namespace keelbox::outbound
