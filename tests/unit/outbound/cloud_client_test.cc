// The request functions of the management platform and the device cloud against the fake cloud
// over a real curl transport: paths, headers and their order, signatures, bodies with their key
// order, answer decoding and error texts, and the time limit of a hanging cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "outbound/device_cloud_client.h"
#include "outbound/platform_client.h"
#include "unit/db/test_support.h"
#include "unit/outbound/cloud_test_support.h"

namespace keelbox::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::HttpFakeServer;
using testing::CloudRig;
using testing::OwnHeaders;

// The test clock's second (db::testing::TestEpoch).
constexpr const char* kTimestamp = "1714552215";

// Uses ordered_json because the plain nlohmann type sorts its keys, which would hide the order in
// which they were sent. Just the top-level keys are returned, and a body that is not JSON throws,
// which gtest reports as a failure.
std::vector<std::string> KeysOf(const std::string& body) {
  std::vector<std::string> keys;
  const auto json = nlohmann::ordered_json::parse(body);
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The clock is declared first because the log capture and the rig are built from it. The tests
// script answers through rig_.cloud, call the client functions with deps_ and then read back the
// recorded requests.
class CloudClientTest : public ::testing::Test {
 protected:
  core::ManualClock clock_{db::testing::TestEpoch()};
  fakes::LogCapture log_{clock_};
  CloudRig rig_{clock_};
  // An alias into the rig, whose deps refer to its configuration. A test can therefore change
  // rig_.zconfig after construction and the next call sees the new value.
  const CloudDeps& deps_ = rig_.deps;

  // Returns an empty request when nothing was recorded, so that the caller's checks fail with a
  // readable difference instead of reading the front of an empty vector. With more than one call
  // the count check fails and the first one is returned.
  HttpFakeServer::Request OnlyCall() {
    auto calls = rig_.cloud.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? HttpFakeServer::Request{} : calls.front().request;
  }
};

// The platform's POST functions share one header set, so a single loop checks them and the table
// holds what differs: the path, the extra header and the body.
TEST_F(CloudClientTest, PlatformPostsAreSignedWithTheirHeadersInOrder) {
  struct Case {
    const char* name;
    std::function<bool(const CloudDeps&)> call;
    const char* path;
    // True where the request also carries an "inner" header, which then comes last. The two bind
    // paths and the detail report go without it.
    bool inner;
    const char* body;
  };
  const Case cases[] = {
      {"crest detail",
       [](const CloudDeps& d) { return SyncCrestDetail(d, "dev-1", "10.0.0.5").has_value(); },
       "/zephmgr/device/crest_detail_sync", false,
       R"({"device_id":"dev-1","ip_address":"10.0.0.5"})"},
      {"check crest", [](const CloudDeps& d) { return CheckCrest(d, "dev-1", "u-1").has_value(); },
       "/zephmgr/device/check_crest", true,
       R"({"device_id":"dev-1","email":"","user_uuid":"u-1","inner":"true"})"},
      {"cancel stake",
       [](const CloudDeps& d) { return CancelCrestMinerStakeSync(d, "dev-1").has_value(); },
       "/zephmgr/device/cancel_stake_crest_miner", true,
       R"({"device_id":"dev-1","email":"","user_uuid":"","inner":"true"})"},
      {"stake sync (inner always true)",
       [](const CloudDeps& d) {
         // Passes "false" for inner on purpose: the expected header and body both say "true", so
         // the caller's value must not get through.
         return CrestMinerStakeSync(d, "dev-1", "staked", "m", "false", "peer").has_value();
       },
       "/zephmgr/device/crest_miner_stake_sync", true,
       R"({"device_id":"dev-1","stake_status":"staked","memo":"m","inner":"true","peer_id":"peer"})"},
      {"platform bind",
       [](const CloudDeps& d) {
         // The last argument selects the endpoint. An empty string leads to bind_crest, while
         // kBindTypeUnbind in the next case leads to unbind_crest with the same four body keys.
         return BindTesselDataToZeph(d, "dev-1", "u-1", "a@b.c", "peer", "").has_value();
       },
       "/zephmgr/device/bind_crest", false,
       R"({"device_id":"dev-1","user_uuid":"u-1","email":"a@b.c","peer_id":"peer"})"},
      {"platform unbind",
       [](const CloudDeps& d) {
         return BindTesselDataToZeph(d, "dev-1", "", "", "", kBindTypeUnbind).has_value();
       },
       "/zephmgr/device/unbind_crest", false,
       R"({"device_id":"dev-1","user_uuid":"","email":"","peer_id":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeCloud& cloud = rig_.cloud;
    // The fake keeps recording across the cases, so the count before the call is the base. Exactly
    // one more afterwards shows that the function sent its request once, without a retry or a side
    // request.
    const size_t before = cloud.calls().size();
    EXPECT_TRUE(c.call(deps_));
    auto calls = cloud.calls();
    // Fatal, because the next line takes the last recorded call and would otherwise check the
    // request of the previous case.
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.request.method, "POST");
    EXPECT_EQ(call.request.target, c.path);
    // The fake recomputes nothing for an unsigned request that could count here: the request has
    // to be signed and the signature has to match.
    EXPECT_TRUE(call.signed_request && call.signature_ok);
    // Compared as a list, so the order of arrival counts as well as presence. OwnHeaders has
    // already dropped what curl adds by itself, such as Host or Accept.
    std::vector<std::string> want = {"Content-Type", "timestamp", "device_id", "signature"};
    if (c.inner) want.push_back("inner");
    EXPECT_EQ(OwnHeaders(call.request), want);
    EXPECT_EQ(call.request.Header("Content-Type"), "application/json");
    // An exact value is possible because the manual clock stands still at the test epoch.
    EXPECT_EQ(call.request.Header("timestamp"), kTimestamp);
    EXPECT_EQ(call.request.Header("device_id"), "dev-1");
    if (c.inner) {
      EXPECT_EQ(call.request.Header("inner"), "true");
    }
    // Compared as text rather than as parsed JSON, which also fixes the key order, the absence of
    // spaces and the empty strings that are sent instead of being left out.
    EXPECT_EQ(call.request.body, c.body);
  }
}

// curl gives a POST with a body a form content type unless told otherwise, so the missing header
// is something the client has to arrange. A transport change that lets the default through fails
// here.
TEST_F(CloudClientTest, DeviceCloudPostsCarryTheirHeadersAndNoContentType) {
  struct Case {
    const char* name;
    std::function<bool(const CloudDeps&)> call;
    const char* path;
    // The full list of expected headers in order. Its last entry also decides whether the
    // Authorization value is checked, so the list must not be empty and a token header must stand
    // last.
    std::vector<std::string> headers;
    // Null skips the comparison of the body. The state report uses this, as its long key list is
    // checked in a test of its own.
    const char* body;
  };
  // Captured by reference in the last case, so it has to be declared before the table and live
  // until the loop ends.
  SyncItem report;
  report.device_id = "dev-1";
  const Case cases[] = {
      {"wifi",
       [](const CloudDeps& d) {
         return SyncDeviceWifi(d, "dev-1", "on", "ap", "10.0.0.5", "wifi").has_value();
       },
       "/api/vps/sync_device_wifi",
       {"timestamp", "signature"},
       R"({"device_id":"dev-1","wifi_state":"on","ap_ssid":"ap","ipaddr":"10.0.0.5","network_mode":"wifi"})"},
      {"app order",
       [](const CloudDeps& d) {
         return SyncAppSoftData(d, "smb", "1.2", "finish", "O-1").has_value();
       },
       "/api/accounts/sync_app_order",
       {"timestamp"},
       R"({"name":"smb","version":"1.2","state":"finish","order_sn":"O-1"})"},
      {"unbind order",
       [](const CloudDeps& d) {
         return UnbindTesselData(d, "a@b.c", "dev-1", "u-1", "tok").has_value();
       },
       "/api/vps/unbind_crest_order",
       {"timestamp", "Authorization"},
       R"({"email":"a@b.c","device_id":"dev-1","user_uuid":"u-1"})"},
      {"state report",
       [&report](const CloudDeps& d) { return SyncTesselData(d, report).has_value(); },
       "/api/accounts/sync_crest_order",
       {"timestamp", "signature"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rig_.cloud.calls().size();
    EXPECT_TRUE(c.call(deps_));
    auto calls = rig_.cloud.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.request.target, c.path);
    EXPECT_EQ(OwnHeaders(call.request), c.headers);
    EXPECT_FALSE(call.request.Header("Content-Type").has_value());
    EXPECT_EQ(call.request.Header("timestamp"), kTimestamp);
    // The app order and the unbind order go out without a signature. For the others the header
    // list already demands one, and here its value is verified too.
    if (call.signed_request) {
      EXPECT_TRUE(call.signature_ok);
    }
    if (c.headers.back() == "Authorization") {
      // The scheme word is sent in lower case, and the comparison is exact, so "Bearer tok" would
      // fail.
      EXPECT_EQ(call.request.Header("Authorization"), "bearer tok");
    }
    if (c.body) {
      EXPECT_EQ(call.request.body, c.body);
    }
  }
}

// The same item must appear in two forms: complete in the request, since the cloud needs the real
// tokens, and masked in the log. Distinctive token texts make a leak easy to find by searching the
// log lines.
TEST_F(CloudClientTest, BindOrderSendsEveryKeyInOrderAndMasksTokensInTheLog) {
  BindTesselItem item;
  item.email = "a@b.c";
  item.device_id = "dev-1";
  item.user_uuid = "u-1";
  item.tessel_token = "owner-secret-key";
  item.cbs_token = "cbs-secret-key";
  item.is_diy = true;
  auto order = BindTesselData(deps_, "tok", item);
  ASSERT_TRUE(order.has_value()) << order.error().message;
  // The order number comes from the fake's default answer, as no reply is scripted for this path.
  EXPECT_EQ(*order, "KB-ORDER-1");

  const auto request = OnlyCall();
  EXPECT_EQ(request.target, "/api/vps/bind_crest_order");
  // Shows that the serializer's output is sent unchanged, so the masking for the log has not
  // touched the body. The key list that follows is written out by hand and thus catches a change
  // in the serializer itself, which this line would miss.
  EXPECT_EQ(request.body, BindTesselItemJson(item));
  EXPECT_EQ(KeysOf(request.body),
            (std::vector<std::string>{
                "email",        "tessel_crest_name",  "dedicatedip",        "device_id",
                "password",     "init_device_name",   "cbs_state",          "ipfs_state",
                "cyfs_state",   "ipfs_service_state", "cyfs_service_state", "device_id_real",
                "device_type",  "cbs_token",          "svc_state",          "user_uuid",
                "tessel_token", "manufacturer",       "baseboard",          "mac_address",
                "is_diy",       "system_disk_size",   "data_disk_size",     "baseboard_uuid"}));
  // Without quotes around true: the flag has to be a JSON boolean, not a string.
  EXPECT_NE(request.body.find(R"("is_diy":true)"), std::string::npos);
  // The next two checks alone would also pass if the body were not logged at all. The "***" check
  // after them proves that it was logged and that the token's value was replaced.
  EXPECT_FALSE(log_.Mentions("owner-secret-key"));
  EXPECT_FALSE(log_.Mentions("cbs-secret-key"));
  EXPECT_TRUE(log_.Mentions(R"("tessel_token":"***")"));
  EXPECT_TRUE(log_.Has("INFO", "bind tessel info successful"));
}

// Most fields stay at their defaults, yet their keys must still be sent, so a field left unset may
// not vanish from the report. The order differs from that of the bind order: here device_id
// follows cbs_token.
TEST_F(CloudClientTest, StateReportSendsEveryKeyInOrderAndMasksTokensInTheLog) {
  SyncItem item;
  item.device_id = "dev-1";
  item.tessel_token = "owner-secret-key";
  item.cbs_token = "cbs-secret-key";
  // A number other than the default, to show that the count travels as a bare 7 and not as a
  // quoted string.
  item.my_file_count = 7;
  ASSERT_TRUE(SyncTesselData(deps_, item).has_value());
  const auto request = OnlyCall();
  EXPECT_EQ(KeysOf(request.body), (std::vector<std::string>{"email",
                                                            "cbs_state",
                                                            "ipfs_state",
                                                            "cyfs_state",
                                                            "ipfs_service_state",
                                                            "cyfs_service_state",
                                                            "device_id_real",
                                                            "device_type",
                                                            "cbs_token",
                                                            "device_id",
                                                            "ipaddress",
                                                            "port",
                                                            "device_name",
                                                            "init_device_name",
                                                            "peer_id",
                                                            "rpc",
                                                            "tessel_token",
                                                            "svc_state",
                                                            "order_id",
                                                            "version",
                                                            "domain",
                                                            "full_domain_name",
                                                            "manufacturer",
                                                            "baseboard",
                                                            "product_name",
                                                            "mac_address",
                                                            "is_diy",
                                                            "system_disk_size",
                                                            "data_disk_size",
                                                            "tessel_id",
                                                            "miner_pool_name",
                                                            "my_file_count",
                                                            "my_file_total",
                                                            "share_file_count",
                                                            "share_file_total",
                                                            "baseboard_uuid",
                                                            "task",
                                                            "wallet_addr",
                                                            "wallet_version",
                                                            "mpd_version",
                                                            "stake"}));
  EXPECT_NE(request.body.find(R"("my_file_count":7)"), std::string::npos);
  EXPECT_FALSE(log_.Mentions("owner-secret-key"));
  EXPECT_FALSE(log_.Mentions("cbs-secret-key"));
  EXPECT_TRUE(log_.Has("INFO", "sync tessel info successful"));
}

// The five functions are called first and their requests checked together at the end, by index. A
// call added in between shifts the indexes, so the list below has to move with it.
TEST_F(CloudClientTest, QueriesAndAnswersOfTheChecks) {
  rig_.cloud.Script("/zephmgr/device/check_crest",
                    {.body = R"({"code":200,"message":"ok","result":{"bind_vrel":true,)"
                             R"("error":"e","device_balance":1.5}})"});
  auto check = CheckCrest(deps_, "dev-1", "u-1");
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->bind_vrel);
  EXPECT_EQ(check->error, "e");
  // 1.5 has an exact binary form, so a difference here means a decoding error and not rounding.
  EXPECT_DOUBLE_EQ(check->device_balance, 1.5);

  // The id holds a space and a slash so that the query needs encoding: "a b/c" has to arrive as
  // a+b%2Fc. The answer is the fake's default.
  EXPECT_EQ(CheckCrestIoUuid(deps_, "a b/c"), true);
  rig_.cloud.Script("/api/vps/check_uuid_type",
                    {.body = R"({"result":true,"data":{"check_result":true,"uuid_type":"rent"}})"});
  auto type = CheckCrestIoUuidType(deps_, "id-1");
  ASSERT_TRUE(type.has_value());
  EXPECT_TRUE(type->check_result);
  EXPECT_EQ(type->uuid_type, "rent");
  EXPECT_TRUE(log_.Has("INFO", "check uuid result is true,uuidType is rent"));
  // The address is the fake's default answer. The space in the name shows up as pool+1 in the
  // request target checked below.
  EXPECT_EQ(GetMinerAddress(deps_, "pool 1"), "127.0.0.1:9000");
  rig_.cloud.Script("/zephmgr/device/get_stake_data",
                    {.body = R"({"code":200,"result":{"space":"100","stake_asset":"5",)"
                             R"("status":"staked"}})"});
  auto space = GetSpaceData(deps_, "dev-1");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->space, "100");
  EXPECT_EQ(space->stake_asset, "5");
  EXPECT_EQ(space->status, "staked");

  auto calls = rig_.cloud.calls();
  // Index 0 is the crest check, then come the uuid check, the uuid type, the miner address and the
  // stake data. Fatal, since the lines below index into the vector.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].request.target, "/api/vps/check_uuid?uuid=a+b%2Fc");
  EXPECT_EQ(calls[2].request.target, "/api/vps/check_uuid_type?uuid=id-1");
  // Without a device-type file the device is a "tessel": pool type 0.
  EXPECT_EQ(calls[3].request.target, "/api/miner_pool/get_mp_address?miner_type=0&name=pool+1");
  EXPECT_EQ(calls[3].request.method, "GET");
  EXPECT_EQ(OwnHeaders(calls[3].request), std::vector<std::string>{"timestamp"});
  EXPECT_EQ(calls[4].request.target, "/zephmgr/device/get_stake_data?device_id=dev-1");
  // Unlike the miner address query, which carries a timestamp, this one goes out with none of the
  // daemon's own headers.
  EXPECT_TRUE(OwnHeaders(calls[4].request).empty());
}

// The texts are compared whole, including the odd space before the comma in several of them, so
// rewording a message breaks this test.
TEST_F(CloudClientTest, AnswerErrorsHaveTheirTexts) {
  struct Case {
    const char* path;
    HttpFakeServer::Reply reply;
    std::function<std::string(const CloudDeps&)> call;
    // Doubles as the trace label, because several cases share a path and the text tells them
    // apart.
    std::string want;
  };
  // Generic over the result type, so one lambda serves functions that return different values. A
  // call that unexpectedly succeeds yields "ok", which matches no expected text and fails its
  // case.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
  // Two kinds of failure are covered: a bad HTTP status, and a 200 whose body reports the failure.
  // For bind_crest the first quotes the raw body, "502, err: bad", and the second the decoded
  // message, "200, err: denied".
  const Case cases[] = {
      {"/api/vps/bind_crest_order",
       {.status = 500, .body = "down"},
       [&](const CloudDeps& d) { return text(BindTesselData(d, "tok", {})); },
       "failed to bind tessel info ,status_code 500, err: down"},
      {"/api/vps/bind_crest_order",
       {.body = R"({"code":400,"error":"user not found"})"},
       [&](const CloudDeps& d) { return text(BindTesselData(d, "tok", {})); },
       "user not found"},
      {"/api/vps/unbind_crest_order",
       {.status = 403, .body = "no"},
       [&](const CloudDeps& d) { return text(UnbindTesselData(d, "", "dev-1", "", "tok")); },
       "failed to unbind tessel info ,status_code 403, err: no"},
      {"/api/accounts/sync_crest_order",
       {.status = 500, .body = "x"},
       [&](const CloudDeps& d) { return text(SyncTesselData(d, {})); },
       "failed to sync tessel info ,status_code 500, err: x"},
      {"/api/accounts/sync_app_order",
       {.status = 500, .body = "x"},
       [&](const CloudDeps& d) { return text(SyncAppSoftData(d, "a", "1", "s", "o")); },
       "failed to sync tessel software info ,status_code 500, err: x"},
      {"/api/vps/sync_device_wifi",
       {.status = 500, .body = "x"},
       [&](const CloudDeps& d) { return text(SyncDeviceWifi(d, "dev-1", "", "", "", "")); },
       "failed to device wifi info ,status_code 500, err: x"},
      {"/zephmgr/device/bind_crest",
       {.body = R"({"code":500,"message":"denied"})"},
       [&](const CloudDeps& d) { return text(BindTesselDataToZeph(d, "dev-1", "", "", "", "")); },
       "failed to sync crest info to zeph,status_code 200, err: denied"},
      {"/zephmgr/device/bind_crest",
       {.status = 502, .body = "bad"},
       [&](const CloudDeps& d) { return text(BindTesselDataToZeph(d, "dev-1", "", "", "", "")); },
       "failed to sync crest info to zeph,status_code 502, err: bad"},
      {"/zephmgr/device/get_stake_data",
       {.body = R"({"code":500,"message":"nope"})"},
       [&](const CloudDeps& d) { return text(GetSpaceData(d, "dev-1")); },
       "API error: nope"},
      {"/zephmgr/device/get_stake_data",
       {.status = 404, .body = "{}"},
       [&](const CloudDeps& d) { return text(GetSpaceData(d, "dev-1")); },
       "unexpected status code: 404"},
      {"/api/vps/check_uuid",
       {.status = 500},
       [&](const CloudDeps& d) { return text(CheckCrestIoUuid(d, "u")); },
       "failed to check uuid, status_code 500"},
      {"/api/vps/check_uuid",
       {.body = R"({"result":false,"data":true})"},
       [&](const CloudDeps& d) { return text(CheckCrestIoUuid(d, "u")); },
       "tessel request returned false result"},
      {"/api/vps/check_uuid_type",
       {.status = 500},
       [&](const CloudDeps& d) { return text(CheckCrestIoUuidType(d, "u")); },
       "failed to check uuid type, status_code 500"},
      {"/api/miner_pool/get_mp_address",
       {.status = 500},
       [&](const CloudDeps& d) { return text(GetMinerAddress(d, "p")); },
       "failed to get miner address, status_code 500"},
      {"/zephmgr/device/crest_miner_stake_sync",
       {.body = ""},
       [&](const CloudDeps& d) { return text(CrestMinerStakeSync(d, "dev-1", "", "", "", "")); },
       "response body is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    rig_.cloud.Script(c.path, c.reply);
    EXPECT_EQ(c.call(deps_), c.want);
    // Neighbouring cases use the same path with different replies, so the script is removed before
    // the next one sets its own.
    rig_.cloud.Unscript(c.path);
  }
}

// An answer nested 100000 levels deep crashed the daemon when it was copied or logged; at start
// the stake report's answer did so on every restart. It is refused while it is parsed.
TEST_F(CloudClientTest, DeeplyNestedAnswersAreRefused) {
  // The brackets are balanced, which makes this well-formed JSON. The depth alone can be the
  // reason for refusing it.
  const std::string deep =
      R"({"code":200,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  rig_.cloud.Script("/zephmgr/device/get_stake_data", {.body = deep});
  auto data = GetSpaceData(deps_, "dev-1");
  ASSERT_FALSE(data);
  // Searches for the phrase instead of comparing the whole text, so words around it may change
  // while the limit of 64 may not.
  EXPECT_NE(data.error().message.find("JSON nested deeper than 64 levels"), std::string::npos)
      << data.error().message;
}

// The check comes before any network use: the other arguments are filled in, and the fake must
// still have recorded no request.
TEST_F(CloudClientTest, PlatformBindWithoutDeviceIdSendsNothing) {
  auto st = BindTesselDataToZeph(deps_, "", "u-1", "a@b.c", "peer", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "no valid device id");
  EXPECT_TRUE(rig_.cloud.calls().empty());
}

TEST_F(CloudClientTest, TransportFailureIsLoggedWithThePrefix) {
  // Moves the configured port to one where nothing listens, so the connection fails without a
  // wait. This takes effect because the deps refer to the configuration and the address is read at
  // the time of the call.
  rig_.zconfig.mutable_deploy()->set_tesselport(std::to_string(fakes::UnusedLoopbackPort()));
  auto order = BindTesselData(deps_, "tok", {});
  ASSERT_FALSE(order.has_value());
  // The kind is separate from the text: a caller can tell an unreachable cloud from one that
  // answered with an error.
  EXPECT_TRUE(order.error().Is(ErrorKind::kUnavailable));
  // The log line is the fixed prefix followed directly by the returned error's message, so both
  // stay in step.
  EXPECT_TRUE(log_.Has("ERROR", "bind tessel failed :" + order.error().message));
}

// A cloud that accepts the bind and never answers costs the request the plain client's limit;
// the other kinds go on being served meanwhile.
TEST(CloudHangTest, HangingCloudCostsTheClientLimitAndBlocksNothingElse) {
  // The manual clock never moves in this test, so the 300 ms limit has to run on real time inside
  // the transport.
  core::ManualClock clock{db::testing::TestEpoch()};
  CloudRig rig(clock, {.plain = 300ms});
  rig.cloud.Hang("/api/vps/bind_crest_order");
  // The explicit launch policy matters: with the default one the call could be deferred until
  // get(), and the app report would then run before the bind instead of beside it. The lambda uses
  // the rig by reference, which is sound because get() returns before the rig is destroyed.
  auto bind = std::async(std::launch::async,
                         [&] { return BindTesselData(rig.deps, "tok", BindTesselItem{}); });
  // Served while the bind waits.
  EXPECT_TRUE(SyncAppSoftData(rig.deps, "smb", "1", "finish", "O-1").has_value());
  // Blocks until the bind gives up. A request without a limit would leave the test hanging here.
  auto order = bind.get();
  ASSERT_FALSE(order.has_value());
  EXPECT_TRUE(order.error().Is(ErrorKind::kUnavailable)) << order.error().message;
}

}  // namespace
}  // namespace keelbox::outbound
