// Lending space to a mining pool through the real daemon, as the companion app does it: 10 GB
// lent to the fake cloud's pool, the share in service, the space report, the share given back.
// The storage daemon and the cloud are the fakes of tests/fakes, in this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_cloud.h"
#include "fakes/fake_storage_daemon.h"
#include "fakes/jwt.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

class DaemonMiningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int cloud_port = FreePort();
    ::setenv("KEELBOX_SANDBOX_STORAGE_PORT", std::to_string(storage_.port()).c_str(), 1);
    ::setenv("KEELBOX_SANDBOX_CLOUD_PORT", std::to_string(cloud_port).c_str(), 1);
    sb_ = std::make_unique<Sandbox>();
    ::unsetenv("KEELBOX_SANDBOX_STORAGE_PORT");
    ::unsetenv("KEELBOX_SANDBOX_CLOUD_PORT");
    cloud_ = std::make_unique<fakes::FakeCloud>(
        fakes::FakeCloud::Options{.user_token_key = sb_->Env()["KEELBOX_USER_TOKEN_KEY"],
                                  .platform_sign_token = sb_->Env()["KEELBOX_PLATFORM_SIGN_TOKEN"],
                                  .pool_sign_token = sb_->Env()["KEELBOX_POOL_SIGN_TOKEN"],
                                  .port = cloud_port});
  }

  std::string Call(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return HttpBody(HttpExchange(sb_->Port(), method, target, body,
                                 {"Authorization: Bearer " + token_}));
  }
  // Polls `sql` until it gives `want`; false after a generous while.
  bool WaitForSql(const std::string& sql, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (SqlText(*sb_, sql) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fakes::FakeStorageDaemon storage_;
  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<fakes::FakeCloud> cloud_;
  std::string token_;
};

TEST_F(DaemonMiningTest, LendTenGigabytesAndTakeThemBack) {
  sb_->Start();
  ASSERT_TRUE(WaitForHttp(sb_->Port(), "/v1/ping")) << sb_->Stdout() << sb_->Stderr();
  const std::string device_id =
      SqlText(*sb_, "SELECT device_id FROM crest_global ORDER BY id DESC");
  const std::string owner_key =
      SqlText(*sb_, "SELECT token_key FROM storage_access_info WHERE bucket='mybucket'");
  token_ = fakes::MakeJwt(R"({"device_id":")" + device_id + "\"}", owner_key);
  ASSERT_EQ(Call("POST", "/v1/service/activate_sev", "{}"), Ok("all storage service is deploying"));
  ASSERT_TRUE(WaitForSql("SELECT svc_state FROM service", "finish")) << sb_->Stdout();
  // The deployment records the storage daemon's version, which staking and pools require.
  ASSERT_TRUE(WaitForSql("SELECT version FROM version WHERE components='zorvi_mpd'", "1.4.2"));

  // Without the device token nothing is lent.
  EXPECT_NE(HttpBody(HttpExchange(sb_->Port(), "POST", "/v1/miner/register", "{}")).find(
                "token must exist"),
            std::string::npos);
  ASSERT_EQ(Call("POST", "/v1/miner/register",
                 R"({"space":"10","miner_pool_name":"fake-pool","expire_on_week":4})"),
            Ok("miner register successful"));
  const std::string share = "SELECT status FROM miner_register WHERE bucket='sharebucket1'";
  ASSERT_TRUE(WaitForSql(share, "finish")) << sb_->Stdout();
  EXPECT_EQ(cloud_->PoolMembers().count(device_id), 1u);
  EXPECT_NE(Call("GET", "/v1/miner/get_miner").find(R"("status":"finish")"), std::string::npos);
  EXPECT_NE(HttpBody(HttpExchange(sb_->Port(), "GET", "/v1/miner/check_join_mp"))
                .find(R"("join_miner_pool":true)"),
            std::string::npos);
  EXPECT_NE(Call("GET", "/v1/space/info").find(R"("mining_pool":10737418240)"), std::string::npos);

  const std::string id = SqlText(*sb_, "SELECT id FROM miner_register WHERE bucket='sharebucket1'");
  ASSERT_EQ(Call("DELETE", "/v1/miner/delete?miner_id=" + id),
            Ok("Mining pool service is being deleted"));
  ASSERT_TRUE(WaitForSql(share, "delete_finish")) << sb_->Stdout();
  EXPECT_TRUE(cloud_->PoolMembers().empty());
  EXPECT_NE(Call("GET", "/v1/space/info").find(R"("mining_pool":0)"), std::string::npos);
}

}  // namespace
}  // namespace keelbox::testing
