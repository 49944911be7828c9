/*
 * Sets bucket quotas over HTTP on a fake admin server and checks the result returned, the quota
 * stored, the requests received and the lines logged. A successful SetQuota makes two signed
 * requests, one that sets the quota and one that reads it back for the log. The failures are
 * covered in three groups: arguments refused before anything is sent, signatures refused by the
 * server, and an endpoint that cannot be reached. When a test ends, the fixture also checks that
 * neither key has reached the log.
 */
#include "outbound/s3_quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/http_client.h"
#include "fakes/fake_s3_admin.h"
#include "fakes/log_capture.h"
#include "outbound/sigv4.h"

namespace keelbox::outbound {
namespace {

constexpr std::string_view kAccess = "KBADMINACCESS01";
constexpr std::string_view kSecret = "kb/secret+Key0123456789";
// Widened before the shift, because the 5 GiB used below, 5368709120 bytes, do not fit in 32 bits.
constexpr int64_t kGiB = int64_t{1} << 30;

class S3QuotaTest : public ::testing::Test {
 protected:
  S3QuotaTest() {
    // A fixed time keeps the signed date header the same from run to run.
    clock_.Set(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(9));
  }
  // Members are destroyed only after this body, so log_ still holds the lines of the whole test,
  // those of its error paths included.
  ~S3QuotaTest() override {
    EXPECT_FALSE(log_.Mentions(kSecret));
    EXPECT_FALSE(log_.Mentions(kAccess));
  }

  core::ManualClock clock_;
  fakes::LogCapture log_{clock_};
  core::CurlHttpClient http_;
  fakes::FakeS3Admin admin_{std::string(kAccess), std::string(kSecret)};
};

TEST_F(S3QuotaTest, SetsAHardQuotaOfWholeGibAndLogsTheReadBack) {
  // Only a plain whole number counts: "5" becomes 5368709120 bytes. Letters, a minus sign, a
  // fraction, a leading space or an empty text give 0, and the call still succeeds.
  struct Case {
    std::string space;
    int64_t want;
  } cases[] = {{"5", 5 * kGiB}, {"0", 0}, {"abc", 0}, {"", 0}, {"-3", 0}, {"5.5", 0}, {" 5", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space);
    auto ok =
        SetQuota(http_, clock_, admin_.endpoint(), kAccess, kSecret, false, c.space, "mybucket");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    // All cases use the same bucket, so the 5 GiB of the first has to be overwritten by the 0 of
    // the second.
    const auto quota = admin_.quota("mybucket");
    ASSERT_TRUE(quota.has_value());
    EXPECT_EQ(quota->bytes, c.want);
    EXPECT_EQ(quota->type, "hard");
    // The logged text is the server's answer and not an echo of the request: it has the fields
    // rate and requests, which the PUT body checked below does not.
    const std::string n = std::to_string(c.want);
    EXPECT_TRUE(log_.Has("INFO", R"(bucketQuota is {"quota":)" + n +
                                     R"(,"quotatype":"hard","rate":0,"requests":0,"size":)" + n +
                                     "}"));
  }
  EXPECT_EQ(admin_.refused(), 0);

  const auto requests = admin_.requests();
  // Seven cases with a PUT and a GET each make 14 requests. The first pair, looked at below,
  // belongs to the space "5".
  ASSERT_EQ(requests.size(), 2 * std::size(cases));
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/minio/admin/v3/set-bucket-quota?bucket=mybucket");
  EXPECT_EQ(requests[0].body, R"({"quota":5368709120,"size":5368709120,"quotatype":"hard"})");
  EXPECT_EQ(requests[0].Header("x-amz-date"), AmzDate(clock_.Now()));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/minio/admin/v3/get-bucket-quota?bucket=mybucket");
}

// 123456789 is no multiple of a GiB, so any rounding to whole units would show.
TEST_F(S3QuotaTest, QuotaInBytesIsSetExactly) {
  ASSERT_TRUE(SetQuotaBytes(http_, clock_, admin_.endpoint(), kAccess, kSecret, false, 123456789,
                            "mybucket"));
  EXPECT_EQ(admin_.quota("mybucket")->bytes, 123456789);
}

TEST_F(S3QuotaTest, ARefusedSignatureIsAnErrorWithItsStatusAndNothingIsSet) {
  // A wrong secret and an unknown access key get different codes from the server, both with status
  // 403. The message has to carry the status and the code.
  struct Case {
    std::string_view access;
    std::string_view secret;
    std::string_view code;
  } cases[] = {{kAccess, "not-the-secret", "SignatureDoesNotMatch"},
               {"SOMEONEELSE", kSecret, "InvalidAccessKeyId"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto ok =
        SetQuota(http_, clock_, admin_.endpoint(), c.access, c.secret, false, "5", "mybucket");
    ASSERT_FALSE(ok.has_value());
    EXPECT_NE(ok.error().message.find("403"), std::string::npos) << ok.error().message;
    EXPECT_NE(ok.error().message.find(c.code), std::string::npos) << ok.error().message;
    EXPECT_TRUE(log_.Has("ERROR", "set quota error is" + ok.error().message));
  }
  // One refusal for each case: a refused PUT is neither repeated nor followed by the read-back.
  EXPECT_EQ(admin_.refused(), 2);
  EXPECT_FALSE(admin_.quota("mybucket").has_value());
  EXPECT_FALSE(log_.Mentions("bucketQuota is"));
}

TEST_F(S3QuotaTest, AClientThatCannotBeMadeIsAnErrorWithoutARequest) {
  // An endpoint has to be a bare host and port, so an empty one, one with a scheme and one with a
  // path all fail. So does an empty access key or secret.
  struct Case {
    std::string endpoint;
    std::string_view access;
    std::string_view secret;
  } cases[] = {{"", kAccess, kSecret},
               {"http://" + admin_.endpoint(), kAccess, kSecret},
               {admin_.endpoint() + "/minio", kAccess, kSecret},
               {admin_.endpoint(), "", kSecret},
               {admin_.endpoint(), kAccess, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto ok = SetQuota(http_, clock_, c.endpoint, c.access, c.secret, false, "5", "mybucket");
    ASSERT_FALSE(ok.has_value());
    EXPECT_TRUE(ok.error().Is(ErrorKind::kInvalidArgument));
    EXPECT_TRUE(log_.Has("ERROR", "madmClnt error is" + ok.error().message));
  }
  EXPECT_TRUE(admin_.requests().empty());
}

TEST_F(S3QuotaTest, AnUnreachableEndpointIsAnError) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(fakes::UnusedLoopbackPort());
  auto ok = SetQuota(http_, clock_, endpoint, kAccess, kSecret, false, "5", "mybucket");
  ASSERT_FALSE(ok.has_value());
  // The endpoint is well formed here and only the connection fails, so the kind differs from the
  // kInvalidArgument of a malformed one.
  EXPECT_TRUE(ok.error().Is(ErrorKind::kUnavailable));
  EXPECT_TRUE(log_.Mentions("set quota error is"));
}

}  // namespace
}  // namespace keelbox::outbound
