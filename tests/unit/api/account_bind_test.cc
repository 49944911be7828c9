// Binding the device to a cloud user and releasing it, through a real server on a loopback
// port, against the fake cloud, with the steps of other subsystems as recording hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/v1/account.h"
#include "core/config.h"
#include "core/net_interfaces.h"
#include "fakes/api_server_fixture.h"
#include "fakes/fake_runner.h"
#include "fakes/jwt.h"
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

class AccountBindTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    platform_ = std::make_unique<core::Platform>(
        core::Platform{scratch_->paths(), clock_, runner_, net_, rig_.curl, env_});
    account_ = std::make_unique<Account>(AccountDeps{*db_, tokens_, server_config_, clock_},
                                         BindDeps{*platform_, zconfig_, rig_.deps, Hooks()});
    StartServing([this](http::Server& s) { account_->RegisterRoutes(s.Routes()); });
    Seed("crest");
  }

  BindHooks Hooks() {
    auto note = [this](std::string what) {
      std::lock_guard lock(mu_);
      hooks_.push_back(std::move(what));
    };
    return BindHooks{
        .validate_miner_stake = [this, note](std::string_view id) -> Status {
          note("validate " + std::string(id));
          if (stake_refusal_.empty()) return {};
          return Fail(ErrorKind::kUnknown, stake_refusal_);
        },
        .delete_miner = [this, note](std::string_view addr, std::string_view id,
                                     std::string_view name) -> Status {
          note("delete " + std::string(addr) + "|" + std::string(id) + "|" + std::string(name));
          auto it = pool_answers_.find(std::string(name) + std::string(addr));
          if (it == pool_answers_.end() || it->second.empty()) return {};
          return Fail(ErrorKind::kUnavailable, it->second);
        },
        .announce_owner = [note] { note("announce"); },
        .subscribe_friends = [note](std::string_view t) { note("subscribe " + std::string(t)); },
        .unsubscribe_friends =
            [note](std::string_view t) { note("unsubscribe " + std::string(t)); },
        .get_hc_info =
            [note](std::string_view first, std::string_view uuid) {
              note("hc info '" + std::string(first) + "' " + std::string(uuid));
            },
        .get_hc_ip =
            [note](std::string_view id) {
              note("hc ip " + std::string(id));
              return std::string("10.9.9.9");
            },
        .update_hc_entity_ip =
            [note](std::string_view ip) { note("hc entity ip " + std::string(ip)); },
        .update_hc_entity_bind = [note](bool bind) -> Status {
          note(bind ? "hc bind true" : "hc bind false");
          return {};
        },
        .create_or_update_wallet_account =
            [note](std::string_view type, std::string_view status) {
              note("wallet " + std::string(type) + " '" + std::string(status) + "'");
            },
    };
  }

  // A device of `type` with its service row, its owner bucket and no account.
  void Seed(const std::string& type, const std::string& svc_state = "") {
    for (const char* table :
         {"crest_global", "service", "account", "storage_access_info", "miner_register"}) {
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
    hooks_.clear();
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

  std::vector<std::string> CloudPaths() {
    std::vector<std::string> out;
    for (const auto& c : rig_.cloud.calls()) out.push_back(c.request.Path());
    return out;
  }
  std::vector<std::string> HookCalls() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  db::CrestEntity Crest() { return *db_->First<db::CrestEntity>(); }
  std::optional<db::AccountEntity> AccountRow() {
    auto a = db_->First<db::AccountEntity>();
    return a ? std::optional(*a) : std::nullopt;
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
  void Unscript() {
    for (const char* p : {kBindOrder, kUnbindOrder, kZephBind, kZephUnbind, kCheckCrest}) {
      rig_.cloud.Unscript(p);
    }
  }

  core::ServerConfig server_config_;
  outbound::testing::CloudRig rig_{clock_, {.plain = 1s}};
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{}};
  std::unique_ptr<core::Platform> platform_;
  std::unique_ptr<Account> account_;
  std::mutex mu_;
  std::vector<std::string> hooks_;
  std::string stake_refusal_;
  std::map<std::string, std::string> pool_answers_;  // pool name + address -> error text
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
  EXPECT_TRUE(HookCalls().empty());  // broker.enable is off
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
  EXPECT_EQ(HookCalls(), (std::vector<std::string>{"announce", "hc info '' u-1",
                                                   "subscribe thing_server/device_friend/u-1",
                                                   "hc ip dev-1", "hc entity ip 10.9.9.9"}));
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
  Share("finish", "pool-a", "10.1.0.1");   // lent: withdrawn
  Share("failed", "pool-b", "10.1.0.2");   // never lent: left alone
  Share("delete_failed", "", "10.1.0.3");  // lent, the pool no longer knows it: withdrawn
  Share("finish", "", "");                 // names no pool: left alone
  Share("finish", "pool-c", "10.1.0.4", /*is_delete=*/1);
  pool_answers_["10.1.0.3"] = "Failed to find miner";

  EXPECT_EQ(UnbindAs("u-1"), OkText("unbind tessel account successfully"));
  EXPECT_EQ(IsDeleted(), (std::vector<int64_t>{1, 0, 1, 0, 1}));
  EXPECT_FALSE(AccountRow()->bind);
  EXPECT_EQ(CloudPaths(), std::vector<std::string>{kUnbindOrder});
  EXPECT_EQ(rig_.cloud.Calls(kUnbindOrder).front().request.body,
            R"({"email":"a@b.c","device_id":"dev-1","user_uuid":"u-1"})");
  EXPECT_EQ(HookCalls(), (std::vector<std::string>{"validate dev-1", "delete 10.1.0.1|dev-1|pool-a",
                                                   "delete 10.1.0.3|dev-1|", "announce",
                                                   "unsubscribe thing_server/device_friend/u-1",
                                                   "hc bind false", "wallet eth ''"}));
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
      {"another user", [] {}, "u-2",
       Refused("Only the cloud user the device is bound to can unbind it"), true},
      {"staked pool", [this] { stake_refusal_ = "the staked pool cannot be released"; }, "u-1",
       Refused("the staked pool cannot be released"), false},
      {"stack activated",
       [this] { ASSERT_TRUE(db_->Exec("UPDATE service SET svc_state='upgrade_finish'")); }, "u-1",
       Refused("The service is activated and cannot be unbound. Please reset and unbind."), false},
      {"cloud refuses", [this] { rig_.cloud.Script(kUnbindOrder, {.status = 500}); }, "u-1",
       Refused("Failed to unbind tessel account"), false},
      {"pool refuses",
       [this] {
         Share("finish", "pool-a", "10.1.0.1");
         Share("finish", "pool-b", "10.1.0.2");
         pool_answers_["pool-a10.1.0.1"] = "pool down";
       },
       "u-1", Refused("Failed to unbind tessel delete miner"), false},
      {"no device record", [this] { ASSERT_TRUE(db_->Exec("DELETE FROM crest_global")); }, "u-1",
       Refused("No data found in CrestEntity"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed("crest");
    Unscript();
    stake_refusal_.clear();
    pool_answers_.clear();
    BoundTo("u-1");
    c.setup();
    const size_t calls_before = rig_.cloud.calls().size();
    EXPECT_EQ(UnbindAs(c.uuid), c.answer);
    EXPECT_TRUE(AccountRow()->bind);
    if (c.calls_nothing) {
      EXPECT_EQ(rig_.cloud.calls().size(), calls_before);
      EXPECT_TRUE(HookCalls().empty());
    }
    for (int64_t d : IsDeleted()) EXPECT_EQ(d, 0);
  }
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
