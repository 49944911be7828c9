// The v2 routes of the head controller, the wallet registration and the friend list through a
// real server on port 0.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "api/v2/bound_owner.h"
#include "api/v2/hc.h"
#include "api/v2/nexus.h"
#include "api/v2/wallet.h"
#include "fakes/api_server_fixture.h"
#include "fakes/jwt.h"
#include "outbound/hc_client.h"
#include "wallet/eth.h"

namespace keelbox::api::v2 {
namespace {

using nlohmann::json;

// The bucket's token_key and the signing key of Device() tokens; the two must stay equal for such
// a token to be accepted.
constexpr const char* kOwnerKey = "owner-key-of-mybucket";

json Body(const fakes::Reply& r) { return json::parse(r.body); }

// One server carries all three route groups over one database. The device starts unbound, and
// BindTo() gives it an owner. Cloud() and Device() make the two kinds of token, so a test picks
// who is calling by the header it passes.
class V2Test : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    db::CrestEntity crest;
    crest.device_id = "dev-1";
    crest.peer_id = "peer-1";
    crest.ipaddress = "10.0.0.9";
    crest.rpc = "rpc-key";
    ASSERT_TRUE(db_->Create(crest));
    db::StorageAccessInfoEntity bucket;
    bucket.bucket = "mybucket";
    bucket.token_key = kOwnerKey;
    ASSERT_TRUE(db_->Create(bucket));
    // These two need only the database and configuration and can exist before the server. Wallet
    // also needs the server's Authentication(), so it is built inside the callback.
    hc_ = std::make_unique<Hc>(*db_, zconfig_);
    nexus_ = std::make_unique<Nexus>(*db_);
    StartServing([this](http::Server& s) {
      wallet_ =
          std::make_unique<Wallet>(WalletRouteDeps{*db_, s.Authentication(), [this] { ++syncs_; }});
      hc_->RegisterRoutes(s.Routes());
      nexus_->RegisterRoutes(s.Routes());
      wallet_->RegisterRoutes(s.Routes());
    });
  }

  // Until this is called no account row exists and the device counts as unbound; afterwards only
  // the token with this uuid is the owner's.
  void BindTo(const std::string& uuid) {
    db::AccountEntity account;
    account.user_uuid = uuid;
    account.email = "owner@example.com";
    account.bind = true;
    ASSERT_TRUE(db_->Create(account));
  }

  // Signed with the right key whatever the uuid, so a token for "intruder" is genuine and is
  // refused only because it belongs to someone else.
  std::string Cloud(const std::string& uuid) {
    return "Authorization: Bearer " +
           fakes::MakeJwt(
               R"({"user_id":7,"email":"a@b.c","vrel_account":"","token_hash":"","uuid":")" + uuid +
                   R"("})",
               kUserKey);
  }
  static std::string Device() {
    return "Authorization: Bearer " + fakes::MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey);
  }

  // Without headers the request carries no token at all. The content type is added to whatever the
  // caller passes.
  fakes::Reply Post(const std::string& path, const json& body,
                    std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return client_->Call("POST", path, headers, body.dump());
  }

  std::unique_ptr<Hc> hc_;
  std::unique_ptr<Nexus> nexus_;
  std::unique_ptr<Wallet> wallet_;
  // Counts the runs of the callback handed to Wallet, so a test can tell whether a registration
  // set off a sync.
  int syncs_ = 0;
};

// ---- /v2/hc ----

const json kHcItem = {{"head_ctrl", "http://hc.example.com"},
                      {"hc_common", "EU"},
                      {"user_uuid", "body-uuid"},
                      {"user_name", "ann"},
                      {"head_ctrl_token", "hc-token"}};

TEST_F(V2Test, HcRegisterOnAnUnboundDeviceTakesTheTokensUuid) {
  // The body names "body-uuid" and the token "u-token"; the answer and the stored row below must
  // both carry the token's.
  auto r = Post("/v2/hc/register", kHcItem, {Cloud("u-token")});
  ASSERT_EQ(Body(r)["code"], 200) << r.body;
  EXPECT_EQ(Body(r)["result"], json({{"head_ctrl_token", "hc-token"},
                                     {"hc_ip_addr", ""},
                                     {"head_ctrl", "http://hc.example.com"},
                                     {"hc_common", "EU"},
                                     {"user_uuid", "u-token"},
                                     {"user_name", "ann"}}));
  auto row = db_->First<db::HcEntity>();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->bind);
  EXPECT_EQ(row->user_uuid, "u-token");

  // An empty controller address keeps the stored one and binds the record again.
  ASSERT_TRUE(db_->UpdateColumns<db::HcEntity>({{"bind", false}}, "id = ?", {row->id}));
  json again = kHcItem;
  again["head_ctrl"] = "";
  ASSERT_EQ(Body(Post("/v2/hc/register", again, {Cloud("u-token")}))["code"], 200);
  row = db_->First<db::HcEntity>();
  EXPECT_EQ(row->hc_broker, "http://hc.example.com");
  EXPECT_TRUE(row->bind);

  // While the device is unbound any valid cloud token may read the record, even one whose uuid did
  // not register it.
  r = client_->Get("/v2/hc/info", {Cloud("anyone")});
  EXPECT_EQ(Body(r)["result"], json({{"hc_token", "hc-token"},
                                     {"hc_ip_addr", ""},
                                     {"hc_broker", "http://hc.example.com"},
                                     {"hc_common", "EU"}}));
}

TEST_F(V2Test, HcRoutesOfABoundDeviceNeedTheOwnersToken) {
  BindTo("owner-uuid");
  // Stores a recognisable token, so the loop below can search entire replies for it and the check
  // after the loop can tell whether a refused register overwrote it.
  ASSERT_TRUE(outbound::UpdateOrInsertHcEntity(*db_, "http://hc.example.com", "", "10.8.0.2",
                                               "secret-hc-token", "owner-uuid", ""));
  for (const std::string path : {"/v2/hc/info", "/v2/hc/register"}) {
    auto r = path == "/v2/hc/info" ? client_->Get(path, {Cloud("intruder")})
                                   : Post(path, kHcItem, {Cloud("intruder")});
    EXPECT_EQ(Body(r)["message"], kMsgNotBoundOwner) << path;
    EXPECT_EQ(r.body.find("secret-hc-token"), std::string::npos);
  }
  EXPECT_EQ(db_->First<db::HcEntity>()->hc_token, "secret-hc-token");  // unchanged

  auto r = client_->Get("/v2/hc/info", {Cloud("owner-uuid")});
  EXPECT_EQ(Body(r)["result"]["hc_token"], "secret-hc-token");
  r = Post("/v2/hc/register", kHcItem, {Cloud("owner-uuid")});
  // The body still says "body-uuid"; the owner's uuid from the token wins here too.
  EXPECT_EQ(Body(r)["result"]["user_uuid"], "owner-uuid");
  // Without a token the cloud check refuses first.
  EXPECT_EQ(Body(client_->Get("/v2/hc/info"))["code"], 420);
}

TEST_F(V2Test, HcRegisterNeedsSomeUserUuid) {
  // In this mode the route lets a request without a token through, so the refusal below is about
  // the missing uuid and not the 420 of the cloud check.
  zconfig_.mutable_deploy()->set_mode("test");  // no token, so no uuid from it
  json item = kHcItem;
  item["user_uuid"] = "";
  EXPECT_EQ(Body(Post("/v2/hc/register", item))["message"], "The user uuid parameter is incorrect");
  EXPECT_EQ(Body(Post("/v2/hc/register", json::array()))["message"], "The parameter is incorrect");
}

// ---- /v2/wallet/register ----

constexpr std::string_view kKey =
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The address that belongs to kKey. Registration recovers the signer from the signature and
// compares it with the address sent, so the two constants can only be changed together.
constexpr std::string_view kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// Makes the 0x-prefixed hex of a 65-byte wallet signature: 64 bytes of signature, then v, which is
// v_base plus the recovery id. A recovery id of 1 gives 28 with base 27 and 1 with base 0.
std::string Sign(std::string_view message, int v_base) {
  wallet::PrivateKey key{};
  auto bytes = wallet::DecodeHex0x("0x" + std::string(kKey)).value();
  std::memcpy(key.data(), bytes.data(), 32);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const wallet::Hash32 hash = wallet::PersonalMessageHash(message);
  secp256k1_ecdsa_recoverable_signature sig;
  // With no nonce function given, the library derives the nonce from the key and the hash, so the
  // same message gives the same signature on each run.
  secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), key.data(), nullptr, nullptr);
  std::array<uint8_t, 65> out{};
  int recid = 0;
  // The compact form fills only the first 64 bytes and returns the recovery id separately; the
  // last byte is set by hand below.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  secp256k1_context_destroy(ctx);
  out[64] = static_cast<uint8_t>(v_base + recid);
  return "0x" + wallet::Hex(out);
}

// A body with a valid signature over the welcome text for this address and device. The version "x"
// is there to show that the caller's value is not kept: the stored row says "2.0".
json Registration(std::string_view type, std::string_view pub, int v_base = 27) {
  return {{"version", "x"},
          {"wallet_addr", kAddress},
          {"wallet_type", type},
          {"pub_key", pub},
          {"message", Sign(wallet::WelcomeText(kAddress, "dev-1"), v_base)}};
}

TEST_F(V2Test, WalletRegistrationChecksTheSignature) {
  json bad = Registration("eth", "p1");
  // A well-formed signature by the right key, but over a text one line feed longer, so the signer
  // recovered for the expected text is a different address.
  bad["message"] = Sign(wallet::WelcomeText(kAddress, "dev-1") + "\n", 27);
  EXPECT_EQ(Body(Post("/v2/wallet/register", bad, {Device()}))["message"],
            "Signature verification error");
  // Two bytes where a signature has 65: the length has to be refused with the same message.
  bad["message"] = "0x1234";
  EXPECT_EQ(Body(Post("/v2/wallet/register", bad, {Device()}))["message"],
            "Signature verification error");
  EXPECT_EQ(db_->Count<db::CrestWalletEntity>().value(), 0);
  EXPECT_EQ(Body(Post("/v2/wallet/register", json::array(), {Device()}))["message"],
            "The parameter is incorrect");

  // v may be 0/1 as well as 27/28.
  auto r = Post("/v2/wallet/register", Registration("eth", "p1", 0), {Device()});
  EXPECT_EQ(Body(r)["result"], "Wallet registered successfully") << r.body;
  // Exactly one, so the refused attempts before it set off no sync.
  EXPECT_EQ(syncs_, 1);
  auto row = db_->First<db::CrestWalletEntity>();
  EXPECT_EQ(row->wallet_addr, kAddress);
  EXPECT_EQ(row->version, "2.0");
}

// The device id a signature covers is public, so anyone on the LAN can sign the welcome text
// with a wallet of their own: a signature alone must never name the device's wallet, not even
// the first one.
TEST_F(V2Test, EveryWalletRegistrationNeedsTheDeviceOrTheOwnersToken) {
  BindTo("owner-uuid");
  const std::string refused = "Registering a wallet needs the device token or the owner's token";
  // No token, then a stranger's. The signature is valid both times, so the refusal can only come
  // from the token check.
  for (const auto& headers : {std::vector<std::string>{}, {Cloud("intruder")}}) {
    EXPECT_EQ(Body(Post("/v2/wallet/register", Registration("eth", "p1"), headers))["message"],
              refused);
  }
  EXPECT_EQ(db_->Count<db::CrestWalletEntity>().value(), 0);
  EXPECT_EQ(syncs_, 0);

  // The device's own token is enough even though the device is bound to an owner.
  EXPECT_EQ(Body(Post("/v2/wallet/register", Registration("sol", "p2"), {Device()}))["code"], 200);
  EXPECT_EQ(db_->First<db::CrestWalletEntity>()->wallet_type, "sol");
  // Tried again now that a wallet is stored, since replacing one needs the same right as naming
  // the first.
  EXPECT_EQ(
      Body(Post("/v2/wallet/register", Registration("eth", "p9"), {Cloud("intruder")}))["message"],
      refused);
  EXPECT_EQ(
      Body(Post("/v2/wallet/register", Registration("btc", "p3"), {Cloud("owner-uuid")}))["code"],
      200);
  auto rows = db_->Find<db::CrestWalletEntity>().value();
  // Two registrations succeeded but one row remains: the owner's replaced the device's.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].wallet_type, "btc");
  EXPECT_EQ(rows[0].pub_key, "p3");
}

// ---- /v2/nexus/friend ----

TEST_F(V2Test, FriendListNeedsAnAccountAndListsOwnerThenFriends) {
  db::FriendEntity f;
  f.device_id = "dev-f";
  f.user_uuid = "u-f";
  f.peer_id = "peer-f";
  f.pub_key = "pk-f";
  f.ip_address = "10.0.0.7";
  ASSERT_TRUE(db_->Create(f));
  // Asked before BindTo(), so there is no account and the friend alone does not make a list.
  EXPECT_EQ(Body(client_->Get("/v2/nexus/friend"))["message"], "Failed to query AccountEntity");

  BindTo("owner-uuid");
  const json rows = Body(client_->Get("/v2/nexus/friend"))["result"]["data"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "owner");
  // The owner row has the device id under "uuid" and the user's uuid under "userid". In the friend
  // row below the two are the other way round, so a reader of the list has to look at "type"
  // first.
  EXPECT_EQ(rows[0]["uuid"], "dev-1");
  EXPECT_EQ(rows[0]["userid"], "owner-uuid");
  EXPECT_EQ(rows[0]["pubkey"], "rpc-key");
  EXPECT_EQ(rows[0]["ipaddress"], "10.0.0.9");
  EXPECT_EQ(rows[1]["type"], "friend");
  EXPECT_EQ(rows[1]["uuid"], "u-f");
  EXPECT_EQ(rows[1]["userid"], "dev-f");
  EXPECT_EQ(rows[1]["pubkey"], "pk-f");
  EXPECT_EQ(rows[1]["ipaddress"], "10.0.0.7");
  EXPECT_EQ(rows[1]["timestamp"], Rfc3339Local(db_->First<db::FriendEntity>()->created_at));
}

// Trailing zeros of the fraction are dropped, so 250 ms prints as .25 and a whole second has no
// fraction, while leading zeros stay, so 1 us prints as .000001. A zero offset is written Z.
TEST(Rfc3339LocalTest, FractionAndZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  const sys_days day = 2024y / 3 / 5;
  EXPECT_EQ(Rfc3339Local(day + 7h + 8min + 9s + 250ms), "2024-03-05T07:08:09.25Z");
  EXPECT_EQ(Rfc3339Local(day + 7h), "2024-03-05T07:00:00Z");
  // The zone is eight hours ahead of UTC, so 07:00 becomes 15:00 with +08:00. The tzset() call
  // makes the C library take up the changed variable.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(day + 7h + 1us), "2024-03-05T15:00:00.000001+08:00");
  // TZ belongs to the whole process, so it is cleared to keep this zone from reaching tests that
  // run later.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace keelbox::api::v2
