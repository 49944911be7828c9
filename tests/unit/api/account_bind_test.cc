// Binding the device to a cloud user and releasing it, through a real server on a loopback
// port, against the fake cloud (with its head-controller service), two fake pools, a private
// mosquitto broker (the device's MQTT link) and the real wallet key store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/v1/account.h"
#include "core/config.h"
#include "core/net_interfaces.h"
#include "fakes/api_server_fixture.h"
#include "fakes/fake_runner.h"
#include "fakes/jwt.h"
#include "fakes/mosquitto_broker.h"
#include "fakes/temp_dir.h"
#include "outbound/storage_daemon.h"
#include "remote/friends.h"
#include "remote/mqtt_link.h"
#include "remote/mqtt_start.h"
#include "unit/outbound/cloud_test_support.h"

namespace keelbox::api::v1 {
namespace {

using namespace std::chrono_literals;
using fakes::HttpFakeServer;
using Json = nlohmann::json;

constexpr const char* kBind = "/v1/account/bind_tessel";
constexpr const char* kUnbind = "/v1/account/unbind_tessel";
constexpr const char* kBindOrder = "/api/vps/bind_crest_order";
constexpr const char* kUnbindOrder = "/api/vps/unbind_crest_order";
constexpr const char* kZephBind = "/zephmgr/device/bind_crest";
constexpr const char* kZephUnbind = "/zephmgr/device/unbind_crest";
constexpr const char* kCheckCrest = "/zephmgr/device/check_crest";
constexpr const char* kStakeData = "/zephmgr/device/get_stake_data";
constexpr const char* kPoolAddress = "/api/miner_pool/get_mp_address";
// The pools' service.
constexpr const char* kPoolRegister = "/api/v1/minerManage/tessel_miner_register";
constexpr const char* kLeavePool = "/api/v1/minerManage/crest_miner/dev-1";
// The head controller's service (on the fake cloud, as broker.mqtt_server names its host).
constexpr const char* kHcRegister = "/api/v1/user";
constexpr const char* kHcAllocate = "/headctrl/ipam/ip_allocate";
// MQTT.
constexpr const char* kAnnounce = "thing_server/announce";
constexpr const char* kFriendsOfU1 = "thing_server/device_friend/u-1";
// The test's own topic on the device's link (see Sync).
constexpr const char* kSentinel = "test/sentinel";

const std::string kPoolToken = "pool-sign-tok-16";

std::string Envelope(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"result\":null}";
}
std::string Refused(const std::string& message) { return Envelope(400, message); }
std::string OkText(const std::string& text) {
  return "{\"code\":200,\"message\":\"Response success\",\"result\":\"" + text + "\"}";
}

std::string CloudToken(const std::string& uuid) {
  return fakes::MakeJwt(R"({"user_id":7,"email":"a@b.c","vrel_account":"","token_hash":"",)"
                        R"("uuid":")" +
                            uuid + R"("})",
                        outbound::testing::kUserKey);
}

// The platform's stake answer for a device whose stake is being cancelled: it may go.
HttpFakeServer::Reply StakeCancelling() {
  return {.body = R"({"code":200,"message":"success","result":)"
                  R"({"space":"0","stake_asset":"0","status":"cancel_running"}})"};
}

// A friend list for the owner u-1 naming the devices `ids`.
std::string FriendList(const std::vector<std::string>& ids) {
  Json entries = Json::array();
  for (const std::string& id : ids) {
    entries.push_back({{"device_id", id},
                       {"bind", true},
                       {"user_uuid", "u-" + id},
                       {"email", "f@example.com"},
                       {"peer_id", "p-" + id},
                       {"vrel_account", "v"},
                       {"pub_key", "k-" + id},
                       {"ip_address", "10.1.0.1"}});
  }
  return Json{{"event_id", 1}, {"id", "u-1"}, {"name", "friends"}, {"data_map", entries}}.dump();
}

class AccountBindTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    env_.pool_sign_token = kPoolToken;
    platform_ = std::make_unique<core::Platform>(
        core::Platform{scratch_->paths(), clock_, runner_, net_, rig_.curl, env_});
    // The head controller's address is broker.mqtt_server's host; here the fake cloud serves it.
    rig_.zconfig.mutable_broker()->set_mqtt_server("127.0.0.1");
    // Pools named by the shares are found through the device cloud: pool_a_ answers for them.
    rig_.cloud.Script(
        kPoolAddress,
        {.body = Json{{"result", true}, {"data", {{"address", pool_a_.url()}, {"name", "pool-a"}}}}
                     .dump()});
    daemon_ = outbound::NewGrpcStorageDaemon({zconfig_, env_, scratch_->paths(), clock_, *db_});

    remote::MqttSettings mqtt;
    mqtt.servers = {broker_.Uri()};
    mqtt.client_id = "dev-1";
    mqtt.wait = 5s;
    ASSERT_TRUE(link_.Start(mqtt));
    // The test hears the announcements and its own sentinels on the device's link.
    for (const char* topic : {kAnnounce, kSentinel}) {
      link_.Subscribe(topic, [this](remote::MqttLink&, std::string_view t, std::string_view p) {
        std::lock_guard lock(mu_);
        heard_.push_back({std::string(t), std::string(p)});
        heard_cv_.notify_all();
      });
    }

    const mining::MiningDeps mining{
        daemon_conf::ConfFiles{appliance::BoxContext{*platform_, zconfig_}, *db_, mpd_conf_lock_,
                               nullptr},
        rig_.deps, *daemon_, share_lock_};
    const outbound::HcDeps hc{*db_, rig_.deps, rig_.curl, hc_directory_url_,
                              std::to_string(rig_.cloud.port())};
    const wallet::WalletAccountDeps wallet{*db_, clock_, KeystoreDir(), {.n = 1024}};
    account_ = std::make_unique<Account>(
        AccountDeps{*db_, tokens_, server_config_, clock_},
        BindDeps{*platform_, zconfig_, rig_.deps, mining, link_, hc, wallet});
    StartServing([this](http::Server& s) { account_->RegisterRoutes(s.Routes()); });
    Seed("crest");
  }

  // A device of `type` with its service row, its owner bucket and no account.
  void Seed(const std::string& type, const std::string& svc_state = "") {
    for (const char* table : {"crest_global", "service", "account", "storage_access_info",
                              "miner_register", "hc", "wallet_account", "friend"}) {
      ASSERT_TRUE(db_->Exec(std::string("DELETE FROM ") + table).has_value());
    }
    db::CrestEntity c;
    c.device_id = "dev-1";
    c.device_type = type;
    c.device_name = "tessel_crest_1";
    c.ipaddress = "10.0.0.5";
    c.peer_id = "peer-1";
    ASSERT_TRUE(db_->Create(c).has_value());
    db::ServiceEntity s;
    s.svc_state = svc_state;
    s.cbs_token = "cbs-secret";
    ASSERT_TRUE(db_->Create(s).has_value());
    db::StorageAccessInfoEntity b;
    b.bucket = "mybucket";
    b.token_key = "owner-secret";
    ASSERT_TRUE(db_->Create(b).has_value());
  }
  void BoundTo(const std::string& uuid) {
    db::AccountEntity a;
    a.email = "a@b.c";
    a.user_uuid = uuid;
    a.bind = true;
    ASSERT_TRUE(db_->Create(a).has_value());
  }
  void Share(const std::string& status, const std::string& name, const std::string& addr,
             int64_t is_delete = 0, bool is_stake = true) {
    db::MinerRegisterEntity m;
    m.status = status;
    m.miner_pool_name = name;
    m.miner_pool_addr = addr;
    m.is_delete = is_delete;
    m.is_stake = is_stake;
    ASSERT_TRUE(db_->Create(m).has_value());
  }
  // The device joins `pool` as the pool's own registration would make it a member.
  void MemberOf(const fakes::FakeCloud& pool) {
    fakes::Client client(pool.url());
    ASSERT_EQ(client
                  .Call("POST", kPoolRegister, {"Content-Type: application/json"},
                        R"({"device_id":"dev-1","bucket":"sharebucket1"})")
                  .status,
              200);
    ASSERT_EQ(pool.PoolMembers(), std::set<std::string>{"dev-1"});
  }

  std::string Post(const std::string& path, const std::string& body,
                   const std::string& authorization) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    auto reply = client_->Call("POST", path, headers, body);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }
  std::string BindAs(const std::string& uuid, const std::string& body) {
    return Post(kBind, body, "Bearer " + CloudToken(uuid));
  }
  std::string UnbindAs(const std::string& uuid) {
    return Post(kUnbind, "", "Bearer " + CloudToken(uuid));
  }

  static std::vector<std::string> PathsOf(const fakes::FakeCloud& cloud) {
    std::vector<std::string> out;
    for (const auto& c : cloud.calls()) out.push_back(c.request.Path());
    return out;
  }
  std::vector<std::string> CloudPaths() { return PathsOf(rig_.cloud); }
  // The first request of `path` that `cloud` received; an empty one (and a failure) without one.
  static HttpFakeServer::Request FirstCall(const fakes::FakeCloud& cloud, const char* path) {
    const auto calls = cloud.Calls(path);
    if (calls.empty()) {
      ADD_FAILURE() << "no request of " << path;
      return {};
    }
    return calls.front().request;
  }
  db::CrestEntity Crest() { return *db_->First<db::CrestEntity>(); }
  std::optional<db::AccountEntity> AccountRow() {
    auto a = db_->First<db::AccountEntity>();
    return a ? std::optional(*a) : std::nullopt;
  }
  std::optional<db::HcEntity> HcRow() {
    auto h = db_->First<db::HcEntity>();
    return h ? std::optional(*h) : std::nullopt;
  }
  std::vector<int64_t> IsDeleted() {
    std::vector<int64_t> out;
    auto rows = db_->Find<db::MinerRegisterEntity>();
    EXPECT_TRUE(rows.has_value());
    for (const auto& m : rows.value_or(std::vector<db::MinerRegisterEntity>{})) {
      out.push_back(m.is_delete);
    }
    return out;
  }
  std::vector<std::string> FriendIds() {
    std::vector<std::string> out;
    auto rows = db_->Find<db::FriendEntity>();
    EXPECT_TRUE(rows.has_value());
    for (const auto& f : rows.value_or(std::vector<db::FriendEntity>{})) {
      out.push_back(f.device_id);
    }
    return out;
  }
  void Unscript() {
    for (const char* p :
         {kBindOrder, kUnbindOrder, kZephBind, kZephUnbind, kCheckCrest, kStakeData}) {
      rig_.cloud.Unscript(p);
    }
    pool_a_.Unscript(kLeavePool);
  }

  std::string KeystoreDir() const { return (keystore_ / ".keystore").string(); }
  size_t KeyFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(KeystoreDir(), ec)) {
      if (e.path().filename().string().starts_with("UTC--")) ++n;
    }
    return n;
  }

  // The app's side of the broker. Its messages go out on the device's own link, which the
  // broker hands its own messages on the topics it takes, and the test listens on that link:
  // a second MQTT client in the process would connect only after the library's one-second
  // poll cycles.
  //
  // Sends a sentinel and waits for it to come back: the link has then handled every message
  // the broker had for it before (the broker keeps the order towards one client).
  bool Sync() {
    const std::string mark = "mark-" + std::to_string(++marks_);
    if (!link_.Publish(kSentinel, mark)) return false;
    std::unique_lock lock(mu_);
    return heard_cv_.wait_for(lock, 10s, [&] {
      return std::find(heard_.begin(), heard_.end(),
                       std::pair<std::string, std::string>{kSentinel, mark}) != heard_.end();
    });
  }
  // Publishes `payload` on `topic` as the app would; true once the device's link has handled it
  // (if the device listens to `topic`).
  bool SendToDevice(const std::string& topic, const std::string& payload) {
    return link_.Publish(topic, payload).has_value() && Sync();
  }
  // The owner announcements the device has made so far.
  std::vector<Json> Announcements() {
    EXPECT_TRUE(Sync());
    std::vector<Json> out;
    std::lock_guard lock(mu_);
    for (const auto& [topic, payload] : heard_) {
      if (topic == kAnnounce) out.push_back(Json::parse(payload));
    }
    return out;
  }
  // Where `piece` first shows in the log; npos when it does not.
  size_t LogPosition(const std::string& piece) { return log_->text().find(piece); }

  core::ServerConfig server_config_;
  outbound::testing::CloudRig rig_{clock_, {.plain = 1s}};
  // Two pools: pool_a_ is found by name through the device cloud, pool_b_ by its address.
  fakes::FakeCloud pool_a_{{.pool_sign_token = kPoolToken}};
  fakes::FakeCloud pool_b_{{.pool_sign_token = kPoolToken}};
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{}};
  std::unique_ptr<core::Platform> platform_;
  std::unique_ptr<outbound::StorageDaemon> daemon_;
  std::mutex mpd_conf_lock_;
  std::mutex share_lock_;
  std::string hc_directory_url_;
  fakes::TempDir keystore_{"keelbox-keystore"};
  fakes::MosquittoBroker broker_;
  // What the test hears on the link; declared before it, as its handlers write here until it
  // goes.
  std::mutex mu_;
  std::condition_variable heard_cv_;
  std::vector<std::pair<std::string, std::string>> heard_;  // (topic, payload) on the link
  int marks_ = 0;
  remote::MqttLink link_;
  std::unique_ptr<Account> account_;
};

// ---- bind ----

TEST_F(AccountBindTest, BindRegistersTheOrderAndMarksTheAccountBound) {
  const std::string token = CloudToken("u-1");
  EXPECT_EQ(Post(kBind, R"({"email":"a@b.c","user_uuid":"u-1"})", "Bearer " + token),
            OkText("bind tessel account successfully"));
  EXPECT_EQ(Crest().order_id, "KB-ORDER-1");
  auto account = AccountRow();
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->bind);
  EXPECT_EQ(account->email, "a@b.c");
  EXPECT_EQ(account->user_uuid, "u-1");

  // A "crest" never calls the platform; the order carries the owner's token and the device.
  // Without broker.enable nothing else happens: no head controller is asked (it would answer on
  // the fake cloud too), no "hc" record, no announcement, no friend lists taken.
  EXPECT_EQ(CloudPaths(), std::vector<std::string>{kBindOrder});
  const auto order = rig_.cloud.Calls(kBindOrder).front().request;
  EXPECT_EQ(order.Header("Authorization"), "bearer " + token);
  const Json body = Json::parse(order.body);
  EXPECT_EQ(body["tessel_token"], "owner-secret");
  EXPECT_EQ(body["cbs_token"], "cbs-secret");
  EXPECT_EQ(body["tessel_crest_name"], "tessel_crest_1");
  EXPECT_EQ(body["dedicatedip"], "10.0.0.5");
  EXPECT_EQ(body["user_uuid"], "u-1");
  EXPECT_EQ(body["password"], "");
  EXPECT_FALSE(HcRow().has_value());
  EXPECT_TRUE(Announcements().empty());
  ASSERT_TRUE(SendToDevice(kFriendsOfU1, FriendList({"dev-a"})));
  EXPECT_TRUE(FriendIds().empty());
  const std::string log = log_->text();
  EXPECT_EQ(log.find("owner-secret"), std::string::npos);
  EXPECT_EQ(log.find("cbs-secret"), std::string::npos);
}

TEST_F(AccountBindTest, BindWithOnlyAnEmailTakesTheTokensUser) {
  EXPECT_EQ(BindAs("u-1", R"({"email":"a@b.c"})"), OkText("bind tessel account successfully"));
  EXPECT_EQ(AccountRow()->user_uuid, "u-1");
  EXPECT_EQ(Json::parse(rig_.cloud.Calls(kBindOrder).front().request.body)["user_uuid"], "u-1");
}

TEST_F(AccountBindTest, BindRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string body;
    std::string authorization;
    std::string answer;
  };
  const std::string u1 = "Bearer " + CloudToken("u-1");
  const std::string ok_body = R"({"email":"a@b.c","user_uuid":"u-1"})";
  const Case cases[] = {
      {"no token", [] {}, ok_body, "", Envelope(420, "token must exist")},
      {"one word", [] {}, ok_body, "Bearer", Envelope(420, "token must exist")},
      {"not json", [] {}, "not json", u1, Refused("Parameter error ")},
      {"neither field", [] {}, "{}", u1, Refused("Parameter error ")},
      {"another user's uuid", [] {}, R"({"email":"a@b.c","user_uuid":"u-2"})", u1,
       Refused("The user_uuid does not match the cloud user of the token")},
      {"token without a user", [] {}, ok_body, "Bearer " + CloudToken(""),
       Refused("The token does not name a cloud user")},
      {"stack deployed", [this] { Seed("crest", "finish"); }, ok_body, u1,
       Refused("Unable to perform bind operation in current status")},
      {"already bound", [this] { BoundTo("u-1"); }, ok_body, u1,
       Refused("The device has been bound!")},
      {"no device record", [this] { ASSERT_TRUE(db_->Exec("DELETE FROM crest_global")); }, ok_body,
       u1, Refused("No data found in CrestEntity")},
      {"no service row", [this] { ASSERT_TRUE(db_->Exec("DELETE FROM service")); }, ok_body, u1,
       Refused("No data found in ServiceEntity")},
      {"cloud refuses the order",
       [this] { rig_.cloud.Script(kBindOrder, {.status = 500, .body = "down"}); }, ok_body, u1,
       Refused("Failed to bind tessel account, failed to bind tessel info ,status_code 500, "
               "err: down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed("crest");
    Unscript();
    c.setup();
    const size_t calls_before = rig_.cloud.calls().size();
    const bool was_bound = AccountRow() && AccountRow()->bind;
    EXPECT_EQ(Post(kBind, c.body, c.authorization), c.answer);
    auto crest = db_->First<db::CrestEntity>();
    if (crest) {
      EXPECT_EQ(crest->order_id, "");
    }
    EXPECT_EQ(AccountRow() && AccountRow()->bind, was_bound);
    if (std::string(c.name) != "cloud refuses the order") {
      EXPECT_EQ(rig_.cloud.calls().size(), calls_before);
    }
  }
}

TEST_F(AccountBindTest, TestModeTakesTheBodysUser) {
  zconfig_.mutable_deploy()->set_mode("test");
  EXPECT_EQ(Post(kBind, R"({"email":"a@b.c","user_uuid":"u-9"})", "Bearer any-word"),
            OkText("bind tessel account successfully"));
  EXPECT_EQ(AccountRow()->user_uuid, "u-9");
}

TEST_F(AccountBindTest, IoDeviceRegistersWithThePlatformFirst) {
  Seed("crestio");
  EXPECT_EQ(BindAs("u-1", R"({"email":"a@b.c","user_uuid":"u-1"})"),
            OkText("bind tessel account successfully"));
  EXPECT_EQ(CloudPaths(), (std::vector<std::string>{kZephBind, kBindOrder}));
  const auto zeph = rig_.cloud.Calls(kZephBind).front();
  EXPECT_TRUE(zeph.signature_ok);
  EXPECT_EQ(zeph.request.body,
            R"({"device_id":"dev-1","user_uuid":"u-1","email":"a@b.c","peer_id":"peer-1"})");
}

TEST_F(AccountBindTest, IoDeviceWhoseOrderFailsIsDeregisteredAgain) {
  Seed("crestio");
  rig_.cloud.Script(kBindOrder, {.body = R"({"result":false,"code":400,"error":"no such user"})"});
  EXPECT_EQ(BindAs("u-1", R"({"email":"a@b.c","user_uuid":"u-1"})"),
            Refused("Failed to bind tessel account, no such user"));
  EXPECT_EQ(CloudPaths(), (std::vector<std::string>{kZephBind, kBindOrder, kZephUnbind}));
  EXPECT_EQ(rig_.cloud.Calls(kZephUnbind).front().request.body,
            R"({"device_id":"dev-1","user_uuid":"","email":"a@b.c","peer_id":"peer-1"})");
  EXPECT_FALSE(AccountRow().has_value());
  EXPECT_EQ(Crest().order_id, "");

  // An undo that fails is the answer.
  rig_.cloud.Script(kZephUnbind, {.status = 500, .body = "x"});
  EXPECT_EQ(BindAs("u-1", R"({"email":"a@b.c","user_uuid":"u-1"})"),
            Refused("Failed to unbind crest to zeph platform: failed to sync crest info to "
                    "zeph,status_code 500, err: x"));
}

TEST_F(AccountBindTest, IoDeviceRefusedByThePlatformOrdersNothing) {
  Seed("crestio");
  rig_.cloud.Script(kZephBind, {.status = 500, .body = "x"});
  EXPECT_EQ(BindAs("u-1", R"({"email":"a@b.c","user_uuid":"u-1"})"),
            Refused("Failed to bind crest to zeph platform"));
  EXPECT_EQ(CloudPaths(), std::vector<std::string>{kZephBind});
}

TEST_F(AccountBindTest, BindWithTheBrokerRunsTheRemoteSteps) {
  zconfig_.mutable_broker()->set_enable(true);
  EXPECT_EQ(BindAs("u-1", R"({"email":"a@b.c"})"), OkText("bind tessel account successfully"));

  // The owner is announced.
  const std::vector<Json> announced = Announcements();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["name"], "announce");
  EXPECT_EQ(announced[0]["data"], Json({{"device_id", "dev-1"},
                                        {"peer_id", "peer-1"},
                                        {"user_uuid", "u-1"},
                                        {"email", "a@b.c"},
                                        {"bind", true},
                                        {"ip_address", "10.0.0.5"}}));

  // After the order, the user is registered with the head controller of broker.mqtt_server (no
  // controller given), then the controller allocates the device's overlay address.
  EXPECT_EQ(CloudPaths(), (std::vector<std::string>{kBindOrder, kHcRegister, kHcAllocate}));
  EXPECT_EQ(
      Json::parse(FirstCall(rig_.cloud, kHcRegister).body),
      Json({{"user_uuid", "u-1"}, {"user_type", 0}, {"email", "a@b.c"}, {"device_id", "dev-1"}}));
  EXPECT_EQ(Json::parse(FirstCall(rig_.cloud, kHcAllocate).body),
            Json({{"device_id", "dev-1"}, {"device_type", 0}}));
  // The "hc" record holds the user's controller token and the allocated address (in place of
  // the one the registration gave).
  const auto hc = HcRow();
  ASSERT_TRUE(hc.has_value());
  EXPECT_TRUE(hc->bind);
  EXPECT_EQ(hc->user_uuid, "u-1");
  EXPECT_EQ(hc->hc_token, std::string(fakes::FakeCloud::kHcTokenPrefix) + "u-1");
  EXPECT_EQ(hc->hc_ip_addr, fakes::FakeCloud::kHcDeviceIp);

  // The device takes the owner's friend lists.
  ASSERT_TRUE(SendToDevice(kFriendsOfU1, FriendList({"dev-a", "dev-b"})));
  EXPECT_EQ(FriendIds(), (std::vector<std::string>{"dev-a", "dev-b"}));

  // In this order: the announcement, the registration, the allocation.
  const size_t announce = LogPosition(std::string("topic: ") + kAnnounce);
  const size_t registration = LogPosition("register user url is");
  const size_t allocation = LogPosition("ipAllocate url is");
  ASSERT_NE(allocation, std::string::npos);
  EXPECT_LT(announce, registration);
  EXPECT_LT(registration, allocation);
}

// The newcomer's road in the demo: sign in at the fake cloud, bind, see the order, unbind.
TEST_F(AccountBindTest, SignInAtTheFakeCloudBindAndUnbind) {
  fakes::Client cloud(rig_.cloud.url());
  const auto signed_in = cloud.Get("/demo/user_token?uuid=u-5&email=new@example.com");
  ASSERT_EQ(signed_in.status, 200);
  const std::string token = Json::parse(signed_in.body)["token"];
  EXPECT_EQ(Post(kBind, R"({"email":"new@example.com"})", "Bearer " + token),
            OkText("bind tessel account successfully"));
  EXPECT_EQ(Crest().order_id, "KB-ORDER-1");
  EXPECT_EQ(AccountRow()->user_uuid, "u-5");
  EXPECT_EQ(Post(kUnbind, "", "Bearer " + token), OkText("unbind tessel account successfully"));
  EXPECT_FALSE(AccountRow()->bind);
}

// A cloud that accepts the order and never answers costs the bind the client's limit; the
// server answers other requests meanwhile.
TEST_F(AccountBindTest, HangingCloudCostsABindTheClientLimitAndBlocksNothingElse) {
  rig_.cloud.Hang(kBindOrder);
  fakes::Client other("http://127.0.0.1:" + std::to_string(server_->Port()));
  auto bind = std::async(std::launch::async, [&] {
    return other.Call(
        "POST", kBind,
        {"Content-Type: application/json", "Authorization: Bearer " + CloudToken("u-1")},
        R"({"email":"a@b.c"})");
  });
  // Answered while the bind waits on the cloud.
  const auto meanwhile = client_->Call("GET", "/v1/account/check_access_pass");
  EXPECT_EQ(meanwhile.status, 200);
  const auto answer = bind.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("Failed to bind tessel account, "), std::string::npos) << answer.body;
  EXPECT_FALSE(AccountRow().has_value());
}

// ---- unbind ----

TEST_F(AccountBindTest, UnbindWithdrawsOnlySharesLentToAPoolAndReleasesTheDevice) {
  zconfig_.mutable_broker()->set_enable(true);
  BoundTo("u-1");
  Share("finish", "pool-a", "10.1.0.1");      // lent: withdrawn from the pool of that name
  Share("failed", "pool-b", pool_b_.url());   // never lent: left alone
  Share("delete_failed", "", pool_b_.url());  // lent, the pool no longer knows it: withdrawn
  Share("finish", "", "");                    // names no pool: left alone
  Share("finish", "pool-c", pool_b_.url(), /*is_delete=*/1);
  ASSERT_NO_FATAL_FAILURE(MemberOf(pool_a_));
  // The stake is being cancelled, so the device may go.
  rig_.cloud.Script(kStakeData, StakeCancelling());
  // While bound, the device has its head-controller record, its wallet and the owner's friends.
  db::HcEntity hc;
  hc.bind = true;
  hc.user_uuid = "u-1";
  hc.hc_token = "hc-token-u-1";
  ASSERT_TRUE(db_->Create(hc).has_value());
  db::WalletAccountEntity wallet;
  wallet.wallet_type = "eth";
  wallet.address = "0xold";
  wallet.pubkey = "old-key";
  ASSERT_TRUE(db_->Create(wallet).has_value());
  remote::SubscribeFriends(*db_, link_, kFriendsOfU1);
  ASSERT_TRUE(SendToDevice(kFriendsOfU1, FriendList({"dev-a"})));
  ASSERT_EQ(FriendIds(), std::vector<std::string>{"dev-a"});

  EXPECT_EQ(UnbindAs("u-1"), OkText("unbind tessel account successfully"));
  EXPECT_EQ(IsDeleted(), (std::vector<int64_t>{1, 0, 1, 0, 1}));
  EXPECT_FALSE(AccountRow()->bind);

  // The platform is asked about the device's stake before the cloud is told; then the pool
  // named by the first share is looked up.
  EXPECT_EQ(CloudPaths(), (std::vector<std::string>{kStakeData, kUnbindOrder, kPoolAddress}));
  EXPECT_NE(FirstCall(rig_.cloud, kStakeData).target.find("device_id=dev-1"), std::string::npos);
  EXPECT_EQ(FirstCall(rig_.cloud, kUnbindOrder).body,
            R"({"email":"a@b.c","device_id":"dev-1","user_uuid":"u-1"})");
  EXPECT_NE(FirstCall(rig_.cloud, kPoolAddress).target.find("name=pool-a"), std::string::npos);
  // Each lent share's pool was left, with the pool's signature: pool_a_ had the device as a
  // member, pool_b_ (by address) did not know it.
  EXPECT_EQ(PathsOf(pool_a_), (std::vector<std::string>{kPoolRegister, kLeavePool}));
  EXPECT_EQ(FirstCall(pool_a_, kLeavePool).method, "DELETE");
  EXPECT_TRUE(pool_a_.PoolMembers().empty());
  EXPECT_EQ(PathsOf(pool_b_), std::vector<std::string>{kLeavePool});
  EXPECT_EQ(FirstCall(pool_b_, kLeavePool).method, "DELETE");

  // With the broker: the release is announced ...
  const std::vector<Json> announced = Announcements();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["data"]["user_uuid"], "u-1");
  EXPECT_EQ(announced[0]["data"]["bind"], false);
  // ... the former owner's friend lists are no longer taken (an empty one would empty the
  // table) ...
  ASSERT_TRUE(SendToDevice(kFriendsOfU1, FriendList({})));
  EXPECT_EQ(FriendIds(), std::vector<std::string>{"dev-a"});
  // ... the head-controller record is unbound ...
  ASSERT_TRUE(HcRow().has_value());
  EXPECT_FALSE(HcRow()->bind);
  // ... and the device wallet has a new key in the same row.
  auto wallets = db_->Find<db::WalletAccountEntity>();
  ASSERT_TRUE(wallets.has_value());
  ASSERT_EQ(wallets->size(), 1u);
  EXPECT_EQ((*wallets)[0].wallet_type, "eth");
  EXPECT_NE((*wallets)[0].address, "0xold");
  EXPECT_TRUE((*wallets)[0].address.starts_with("0x"));
  EXPECT_EQ(KeyFiles(), 1u);
}

TEST_F(AccountBindTest, UnbindRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string uuid;
    std::string answer;
    bool calls_nothing;
  };
  const Case cases[] = {
      // A staked share lent to a pool: neither its stake nor its pool is asked about.
      {"another user", [this] { Share("finish", "pool-a", "10.1.0.1"); }, "u-2",
       Refused("Only the cloud user the device is bound to can unbind it"), true},
      {"staked pool", [this] { Share("finish", "pool-a", "10.1.0.1"); }, "u-1",
       Refused("the stake pool cannot be unbound"), false},
      {"stack activated",
       [this] { ASSERT_TRUE(db_->Exec("UPDATE service SET svc_state='upgrade_finish'")); }, "u-1",
       Refused("The service is activated and cannot be unbound. Please reset and unbind."), false},
      {"cloud refuses", [this] { rig_.cloud.Script(kUnbindOrder, {.status = 500}); }, "u-1",
       Refused("Failed to unbind tessel account"), false},
      {"pool refuses",
       [this] {
         rig_.cloud.Script(kStakeData, StakeCancelling());
         Share("finish", "pool-a", "10.1.0.1");
         Share("finish", "pool-b", "10.1.0.2");
         pool_a_.Script(kLeavePool,
                        {.status = 400, .body = R"({"code":400,"message":"pool down"})"});
       },
       "u-1", Refused("Failed to unbind tessel delete miner"), false},
      {"no device record", [this] { ASSERT_TRUE(db_->Exec("DELETE FROM crest_global")); }, "u-1",
       Refused("No data found in CrestEntity"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed("crest");
    Unscript();
    BoundTo("u-1");
    c.setup();
    const size_t calls_before = rig_.cloud.calls().size();
    const size_t pool_calls_before = pool_a_.calls().size() + pool_b_.calls().size();
    EXPECT_EQ(UnbindAs(c.uuid), c.answer);
    EXPECT_TRUE(AccountRow()->bind);
    if (c.calls_nothing) {
      EXPECT_EQ(rig_.cloud.calls().size(), calls_before);
      EXPECT_EQ(pool_a_.calls().size() + pool_b_.calls().size(), pool_calls_before);
    }
    for (int64_t d : IsDeleted()) EXPECT_EQ(d, 0);
  }
  // The stake check asked the platform about the device.
  EXPECT_NE(FirstCall(rig_.cloud, kStakeData).target.find("device_id=dev-1"), std::string::npos);
}

TEST_F(AccountBindTest, IoUnbindChecksWalletBalanceAndPools) {
  struct Case {
    const char* name;
    std::string check_result;
    std::function<void()> setup;
    std::string answer;
  };
  const std::string ok = OkText("unbind tessel account successfully");
  const Case cases[] = {
      {"wallet bound", R"({"bind_vrel":true,"device_balance":0})", [] {},
       Refused("The device has been bound to a wallet account and cannot be unbound.")},
      {"balance above 1 with unstaked pools", R"({"bind_vrel":false,"device_balance":1.01})",
       [this] { Share("failed", "p", "a", 0, /*is_stake=*/false); },
       Refused("The device has a balance of 1.01. Please withdraw all funds before unbinding.")},
      {"balance of exactly 1", R"({"bind_vrel":false,"device_balance":1.0})",
       [this] { Share("failed", "p", "a", 0, /*is_stake=*/false); }, ok},
      {"balance without unstaked pools", R"({"bind_vrel":false,"device_balance":50})", [] {}, ok},
      {"pool initialising", R"({"bind_vrel":false,"device_balance":0})",
       [this] { Share("initializing", "p", "a"); },
       Refused("The device has a miner pool in initialization and cannot be unbound.")},
      {"platform refuses", R"({"bind_vrel":false,"device_balance":0})",
       [this] { rig_.cloud.Script(kZephUnbind, {.status = 500, .body = "x"}); },
       Refused("Failed to unbind crest to zeph platform: failed to sync crest info to "
               "zeph,status_code 500, err: x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed("crestio");
    Unscript();
    BoundTo("u-1");
    rig_.cloud.Script(kCheckCrest,
                      {.body = R"({"code":200,"message":"","result":)" + c.check_result + "}"});
    c.setup();
    EXPECT_EQ(UnbindAs("u-1"), c.answer);
    EXPECT_EQ(AccountRow()->bind, c.answer != ok);
  }
  // The platform is asked about the bound user and told of the release before the cloud.
  const auto check = rig_.cloud.Calls(kCheckCrest).back();
  EXPECT_NE(check.request.body.find(R"("user_uuid":"u-1")"), std::string::npos);
  EXPECT_EQ(rig_.cloud.Calls(kZephUnbind).back().request.body,
            R"({"device_id":"dev-1","user_uuid":"","email":"a@b.c","peer_id":"peer-1"})");
}

}  // namespace
}  // namespace keelbox::api::v1
