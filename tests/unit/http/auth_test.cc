// The token checks called directly on requests, with a SQLite database in a temp dir and the log
// captured.
#include "http/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "db/db.h"
#include "fakes/capture_writer.h"
#include "security/base64.h"
#include "security/tokens.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::http {
namespace {

using fakes::CaptureWriter;
using security::internal::Base64UrlEncode;

const std::string kLocalKey = "local-token-key-0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUserKey = "user-token-key-0123456789abcdef0123456789abcdef0123456789abcdefg";

// A token with the given header and claims and a signature that matches no key.
std::string Forged(const std::string& header, const std::string& claims) {
  // The three parts are properly encoded and joined like a real token, so a parser can get as far
  // as reading the claims before the signature fails.
  return Base64UrlEncode(header) + "." + Base64UrlEncode(claims) + "." + Base64UrlEncode("sig");
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper. The wrapper ends SetUp as well, so
    // the lines below do not use an unopened database.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    log_ = std::make_shared<CaptureWriter>();
    // Both console streams go to the same writer, so the text checked later holds everything
    // logged to either.
    log::Install(log::MakeConsoleLogger(clock_, log::Console{log_, log_}));
    auto trusted = TrustedNetworks::Parse({"127.0.0.0/8"});
    ASSERT_TRUE(trusted.has_value());
    auth_ = std::make_unique<Authenticator>(zconfig_, *db_, tokens_, *trusted);
  }
  // The logger is installed globally, so it is taken out again before the next test.
  void TearDown() override { log::Install(nullptr); }

  static Request WithToken(const std::string& token) {
    return Request(Request::Init{.method = Method::kGet,
                                 .uri = "/v1/space/info",
                                 .headers = {{"Authorization", "Bearer " + token}},
                                 .peer_address = "192.0.2.9"});
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  proto::ZConfig zconfig_;
  // Two different keys, one for local and one for user tokens, with the manual clock as the source
  // of time.
  security::Tokens tokens_{kLocalKey, kUserKey, clock_};
  std::shared_ptr<CaptureWriter> log_;
  // Declared last and so destroyed first, before the database, settings and tokens it was built
  // with.
  std::unique_ptr<Authenticator> auth_;
};

TEST_F(AuthTest, TheClaimsOfATokenThatDoesNotVerifyAreNeverLogged) {
  // The attack: a "device_id" holding a line break and a made-up log line.
  const std::string forged_line = "\n2024/05/01 08:30:15 ERROR forged by the caller";
  // Within the claims the line break is the two-character JSON escape, which becomes a real line
  // feed only when decoded. forged_line above holds the decoded form, the one that would start a
  // new log line.
  const std::string claims = R"({"device_id":"dev-1)" + std::string("\\n") +
                             R"(2024/05/01 08:30:15 ERROR forged by the caller"})";
  db::StorageAccessInfoEntity owner;
  owner.bucket = "mybucket";
  owner.token_key = "owner-key";
  ASSERT_TRUE(db_->Create(owner).has_value());

  // The first token names a known algorithm and fails on its signature; the second hides a line
  // break in the algorithm name, which an error message might repeat.
  for (const std::string& token :
       {Forged(R"({"alg":"HS256","typ":"JWT"})", claims),
        Forged(R"({"alg":"none\nERROR forged by the caller","typ":"JWT"})", claims)}) {
    Request device = WithToken(token);
    auto refused = auth_->Check(Auth::kDevice, device);
    // Check returns a response only when it refuses the request, so a value here means refused.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->body, R"({"code":420,"message":"token parsing error","result":null})");
    Request cloud = WithToken(token);
    EXPECT_TRUE(auth_->Check(Auth::kCloud, cloud).has_value());
  }
  const std::string log = log_->text();
  // These two checks come first to show that both failures were logged. Without them the searches
  // below would also pass on an empty log.
  EXPECT_NE(log.find("token err is "), std::string::npos) << log;
  EXPECT_NE(log.find("token parse err is "), std::string::npos) << log;
  EXPECT_EQ(log.find("claims is"), std::string::npos) << log;
  EXPECT_EQ(log.find("dev-1"), std::string::npos) << log;
  EXPECT_EQ(log.find(forged_line), std::string::npos) << log;
}

}  // namespace
}  // namespace keelbox::http
