// The storage stack's lifecycle through the real daemon on a sandbox root: the requests of the
// companion app with a device token, carried out by the deployment and reset loops against the
// stub installer package and stub system tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/jwt.h"
#include "integration/sandbox.h"
#include "integration/sandbox_sql.h"

namespace keelbox::testing {
namespace {

std::string Ok(const std::string& text) {
  return R"({"code":200,"message":"Response success","result":")" + text + "\"}";
}

class DaemonStorageTest : public ::testing::Test {
 protected:
  std::string Post(const std::string& route, const std::string& body) {
    return HttpBody(HttpExchange(sb_.Port(), "POST", "/v1/service/" + route, body,
                                 {"Authorization: Bearer " + token_}));
  }
  // Waits until the service information shows `state`; false after a generous while.
  bool WaitForState(const std::string& state) {
    const std::string want = "\"svc_state\":\"" + state + "\"";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      last_info_ = HttpBody(HttpExchange(sb_.Port(), "GET", "/v1/get_service_info"));
      if (last_info_.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Sandbox sb_;
  std::string token_;
  std::string last_info_;
};

TEST_F(DaemonStorageTest, ActivateResetUpgradeAndRollBackEachEndWhereTheAppExpects) {
  sb_.Start();
  ASSERT_TRUE(WaitForHttp(sb_.Port(), "/v1/ping")) << sb_.Stdout() << sb_.Stderr();
  const std::string device_id = SqlText(sb_, "SELECT device_id FROM crest_global ORDER BY id DESC");
  const std::string owner_key =
      SqlText(sb_, "SELECT token_key FROM storage_access_info WHERE bucket='mybucket'");
  ASSERT_FALSE(device_id.empty());
  ASSERT_FALSE(owner_key.empty());
  token_ = fakes::MakeJwt(R"({"device_id":")" + device_id + "\"}", owner_key);

  EXPECT_EQ(Post("activate_sev", "{}"), Ok("all storage service is deploying"));
  EXPECT_TRUE(WaitForState("finish")) << last_info_ << sb_.Stdout();

  EXPECT_EQ(Post("reset_vood", "{}"), Ok("all storage service is resetting"));
  EXPECT_TRUE(WaitForState("pending_init")) << last_info_ << sb_.Stdout();

  EXPECT_EQ(Post("upgrade_sev", "{}"), Ok("all storage service is upgrading"));
  EXPECT_TRUE(WaitForState("finish")) << last_info_ << sb_.Stdout();

  // Back to the version the first deployment installed.
  EXPECT_EQ(Post("rollback_sev", "{}"), Ok("all storage service is rollback"));
  EXPECT_TRUE(WaitForState("finish")) << last_info_ << sb_.Stdout();
  EXPECT_EQ(ReadFile(sb_.Path("/opt/.version")), "1.0.0");

  const std::string stub_log = ReadFile(sb_.Path("/stub.log"));
  size_t installs = 0;
  for (size_t at = stub_log.find("keelbox_install_vault.sh\t"); at != std::string::npos;
       at = stub_log.find("keelbox_install_vault.sh\t", at + 1)) {
    ++installs;
  }
  EXPECT_EQ(installs, 3u) << stub_log;
  EXPECT_NE(stub_log.find("reset.sh"), std::string::npos) << stub_log;
  EXPECT_EQ(SqlText(sb_, "SELECT count(*) FROM task WHERE status='finish' AND result='success'"),
            "4");
  EXPECT_EQ(sb_.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace keelbox::testing
