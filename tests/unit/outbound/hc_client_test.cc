/*
 * Checks how the daemon registers with a head controller, keeps the answer in the database and
 * picks its broker addresses. Two loopback servers stand in for the controller and the directory
 * of controllers, and HcDeps ties them to a scratch database. Most tests seed rows, call a client
 * function and then compare the recorded requests with the stored row. The state that the server
 * handlers read is shared with the test body and therefore atomic or under a mutex.
 */
#include "outbound/hc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fakes/http_fake_server.h"
#include "fakes/log_capture.h"
#include "outbound/cloud_http.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::outbound {
namespace {

using nlohmann::json;

// A head controller on loopback: scripted status and body per path, requests recorded.
class HcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    zconfig_.mutable_broker()->set_mqtt_server("127.0.0.1");
    directory_url_ = directory_.url();
    // Built last, since it needs the opened database and the ports of the two running servers.
    deps_ = std::make_unique<HcDeps>(
        HcDeps{*db_, cloud_, curl_, directory_url_, std::to_string(controller_.port())});
  }

  // Writes the two rows from which registration takes its data: uuid and email from the account,
  // the device id from the other.
  void BindAccount(const std::string& uuid) {
    db::AccountEntity a;
    a.user_uuid = uuid;
    a.email = "owner@example.com";
    a.bind = true;
    ASSERT_TRUE(db_->Create(a));
    db::CrestEntity c;
    c.device_id = "dev-1";
    ASSERT_TRUE(db_->Create(c));
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  proto::ZConfig zconfig_;
  core::EnvSettings env_;
  core::Paths paths_{"/nonexistent-keelbox-root"};
  core::CurlHttpClient curl_;
  CloudHttp http_{curl_};
  CloudDeps cloud_{zconfig_, env_, paths_, clock_, http_};
  // Atomic because the test changes it while the server's own thread may read it. It is declared
  // before the controller, so it outlives the handler that uses it.
  std::atomic<int> register_status_{200};
  fakes::HttpFakeServer controller_{[this](const fakes::HttpFakeServer::Request& r) {
    if (r.Path() == "/api/v1/user") {
      // The body holds the token whatever the status is, which lets the error test check that a
      // refused answer does not reach the log.
      return fakes::HttpFakeServer::Reply{
          register_status_.load(),
          R"({"message":"ok","code":0,"data":{"user_uuid":"u","user_type":0,"email":"e",)"
          R"("token":"hc-token","hc_ip_address":"10.8.0.5"}})"};
    }
    if (r.Path() == "/headctrl/ipam/ip_allocate") {
      return fakes::HttpFakeServer::Reply{
          200, R"({"message":"ok","code":0,"data":{"device_id":"dev-1","device_type":0,)"
               R"("ip_address":"10.8.0.9","rpc":""}})"};
    }
    return fakes::HttpFakeServer::Reply{404, "{}"};
  }};
  // Swaps status and body under one lock, so a request sees either the old pair or the new one.
  void Directory(int status, std::string body) {
    std::lock_guard lock(mu_);
    directory_status_ = status;
    directory_body_ = std::move(body);
  }
  std::mutex mu_;
  int directory_status_ = 200;
  std::string directory_body_ = R"({"eu":{"ip":"hc-eu.example.com","common":"EU"}})";
  fakes::HttpFakeServer directory_{[this](const fakes::HttpFakeServer::Request&) {
    std::lock_guard lock(mu_);
    return fakes::HttpFakeServer::Reply{directory_status_, directory_body_};
  }};
  std::string directory_url_;
  std::unique_ptr<HcDeps> deps_;
};

// Having no user is a success with empty fields, not an error, and the controller is not
// contacted.
TEST_F(HcClientTest, GetHcInfoWithoutAnyUserAsksNothing) {
  auto info = GetHcInfo(*deps_, "", "");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->token.empty() && info->ip_address.empty() && info->user_uuid.empty());
  EXPECT_TRUE(controller_.requests().empty());
}

TEST_F(HcClientTest, GetHcInfoRegistersOnceAndThenReusesTheRecord) {
  BindAccount("u-1");
  auto info = GetHcInfo(*deps_, "", "");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->token, "hc-token");
  EXPECT_EQ(info->ip_address, "10.8.0.5");
  EXPECT_EQ(info->user_uuid, "u-1");
  auto reqs = controller_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Both sides are parsed JSON, so the key order does not matter here.
  EXPECT_EQ(json::parse(reqs[0].body), json({{"user_uuid", "u-1"},
                                             {"user_type", 0},
                                             {"email", "owner@example.com"},
                                             {"device_id", "dev-1"}}));
  EXPECT_TRUE(reqs[0].Header("timestamp"));
  auto row = db_->First<db::HcEntity>();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->bind);
  EXPECT_EQ(row->hc_token, "hc-token");

  // Stored: no second request.
  ASSERT_TRUE(GetHcInfo(*deps_, "", "u-1"));
  EXPECT_EQ(controller_.requests().size(), 1u);
  // An empty overlay address makes it register again.
  ASSERT_TRUE(
      db_->UpdateColumns<db::HcEntity>({{"hc_ip_addr", std::string()}}, "id = ?", {row->id}));
  ASSERT_TRUE(GetHcInfo(*deps_, "", "u-1"));
  // The stored token alone is not enough: with the address emptied the count goes from 1 to 2.
  EXPECT_EQ(controller_.requests().size(), 2u);
}

// Status 400 has a fixed text of its own, while 500 is reported with its number.
TEST_F(HcClientTest, RegistrationErrorsByStatus) {
  fakes::LogCapture log(clock_);
  register_status_ = 400;
  auto r = RegisterHeadctrl(*deps_, "u", 0, "e", "d", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RegisterMiner headctrl error");
  register_status_ = 500;
  r = RegisterHeadctrl(*deps_, "u", 0, "e", "d", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to post, status_code 500");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("hc-token"), std::string::npos);
}

TEST_F(HcClientTest, GetHcIpAsksTheBoundController) {
  // The stored address has no port; the controller's port comes from HcDeps.
  ASSERT_TRUE(UpdateOrInsertHcEntity(*db_, "http://127.0.0.1", "", "", "", "", ""));
  auto ip = GetHcIp(*deps_, "dev-1");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, "10.8.0.9");
  EXPECT_EQ(json::parse(controller_.requests().back().body),
            json({{"device_id", "dev-1"}, {"device_type", 0}}));
  ASSERT_TRUE(UpdateHcEntityIp(*db_, *ip));
  EXPECT_EQ(GetHcEntity(*db_).hc_ip_addr, "10.8.0.9");
  // Clearing the flag hides the row from GetHcEntity, which then returns an empty record instead
  // of failing.
  ASSERT_TRUE(UpdateHcEntityBind(*db_, false));
  EXPECT_TRUE(GetHcEntity(*db_).hc_broker.empty());  // no bound record any more
}

// The sources are tried in turn: table, directory, configured host. The test starts with an empty
// table and adds the row last, because that row would hide the other two.
TEST_F(HcClientTest, BrokerAddressesFromTableDirectoryOrSetting) {
  // No "hc" row: the directory's hosts.
  EXPECT_EQ(GetHcBrokerAddresses(*deps_).value(), std::vector<std::string>{"hc-eu.example.com"});
  // Directory failing: the configured broker host alone.
  Directory(500, "oops");
  EXPECT_EQ(GetHcBrokerAddresses(*deps_).value(), std::vector<std::string>{"127.0.0.1"});
  // A successful answer that lists no hosts falls back just like a failed one.
  Directory(200, "{}");
  EXPECT_EQ(GetHcBrokerAddresses(*deps_).value(), std::vector<std::string>{"127.0.0.1"});
  // Rows with a controller address win, in table order.
  ASSERT_TRUE(UpdateOrInsertHcEntity(*db_, "http://hc-a", "", "", "", "", ""));
  EXPECT_EQ(GetHcBrokerAddresses(*deps_).value(), std::vector<std::string>{"http://hc-a"});
}

// The second call passes the address and the uuid and leaves the rest empty, so "EU", "t1" and
// "ann" must survive in the same single row.
TEST_F(HcClientTest, UpdateOrInsertMergesNonEmptyValues) {
  BindAccount("old-uuid");
  ASSERT_TRUE(UpdateOrInsertHcEntity(*db_, "http://hc", "EU", "", "t1", "", "ann"));
  ASSERT_TRUE(UpdateOrInsertHcEntity(*db_, "", "", "10.0.0.1", "", "new-uuid", ""));
  auto rows = db_->Find<db::HcEntity>().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hc_broker, "http://hc");
  EXPECT_EQ(rows[0].hc_common, "EU");
  EXPECT_EQ(rows[0].hc_token, "t1");
  EXPECT_EQ(rows[0].hc_ip_addr, "10.0.0.1");
  EXPECT_EQ(rows[0].user_uuid, "new-uuid");
  EXPECT_EQ(rows[0].user_name, "ann");
  // The new uuid is also carried over to the account row, replacing "old-uuid".
  EXPECT_EQ(db_->First<db::AccountEntity>()->user_uuid, "new-uuid");
}

}  // namespace
}  // namespace keelbox::outbound
