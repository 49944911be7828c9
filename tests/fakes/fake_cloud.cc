/*
 * Plays the cloud services for tests over a local HTTP server. Each request goes through Answer,
 * which checks the signature where one is expected, records the call, and then picks the reply:
 * refusals first, then scripted replies, the specialised fakes and finally DefaultReply. Tests
 * steer it with Script, Hang and Unscript and read the recorded calls back. The handler and the
 * tests may run on different threads, so the scripts and the recorded calls are accessed under
 * mu_.
 */
#include "fakes/fake_cloud.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "fakes/jwt.h"
#include "security/sign.h"

namespace keelbox::fakes {

namespace {

using Json = nlohmann::json;
using Reply = HttpFakeServer::Reply;

constexpr std::string_view kPlatformPrefix = "/zephmgr/";
constexpr std::string_view kBindOrder = "/api/vps/bind_crest_order";
constexpr std::string_view kUnbindOrder = "/api/vps/unbind_crest_order";

Reply JsonReply(int status, const Json& body) {
  return Reply{.status = status, .body = body.dump()};
}

// The value of `key` in the query of `target`, undecoded ("" when absent).
std::string QueryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // A key without "=" does not count as present: in "email&uuid=7", "email" gives "" and "uuid"
    // gives "7". The first match wins.
    if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) {
      return std::string(pair.substr(pair.find('=') + 1));
    }
    // The last pair has no "&" after it, so the whole rest is dropped and the loop ends.
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
  }
  return {};
}

// The device id a device-cloud report signs: the body's "device_id".
std::string BodyDeviceId(const std::string& body) {
  // With exceptions off, bad JSON parses to a discarded value, which is no object and so gives an
  // empty id.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  auto it = j.find("device_id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeCloud::FakeCloud(Options options)
    : options_(std::move(options)),
      server_([this](const HttpFakeServer::Request& req) { return Answer(req); }, options_.port) {}

// The handler works on this object through `this`, so the server is stopped before the members go.
FakeCloud::~FakeCloud() { server_.Stop(); }

// Replaces an earlier reply for the same path, which must match exactly and without the query. The
// reply stays until Unscript and does not bypass the signature and bearer checks in Answer.
void FakeCloud::Script(const std::string& path, HttpFakeServer::Reply reply) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(reply);
}

void FakeCloud::Hang(const std::string& path) {
  // Far longer than any client waits; the server cuts the wait short when it stops.
  Script(path, Reply{.status = 200, .body = "{}", .delay = std::chrono::hours(1)});
}

void FakeCloud::Unscript(const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase(path);
}

std::vector<FakeCloud::Call> FakeCloud::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Returns copies, so the result stays valid while the server goes on recording.
std::vector<FakeCloud::Call> FakeCloud::Calls(std::string_view path) const {
  std::vector<Call> out;
  std::lock_guard lock(mu_);
  for (const Call& c : calls_) {
    if (c.request.Path() == path) out.push_back(c);
  }
  return out;
}

// Works from its arguments alone. Exact paths come before the general "/api/" case, which would
// otherwise swallow them; an unknown platform path still succeeds, with an empty result object.
// For a bind, the prefix "T-" and number 7 give the order "T-7".
Reply FakeCloud::DefaultReply(std::string_view path, int64_t order_number,
                              std::string_view order_prefix) {
  if (path.starts_with(kPlatformPrefix)) {
    Json result = Json::object();
    if (path == "/zephmgr/device/check_crest") {
      result = {{"bind_vrel", false}, {"error", ""}, {"device_balance", 0}};
    } else if (path == "/zephmgr/device/get_stake_data") {
      result = {{"space", "0"}, {"stake_asset", "0"}, {"status", ""}};
    }
    return JsonReply(200, {{"code", 200}, {"message", "success"}, {"result", result}});
  }
  if (path == kBindOrder) {
    return JsonReply(
        200, {{"result", true},
              {"code", 200},
              {"error", ""},
              {"data", {{"order_sn", std::string(order_prefix) + std::to_string(order_number)}}}});
  }
  if (path == "/api/vps/check_uuid") return JsonReply(200, {{"result", true}, {"data", true}});
  if (path == "/api/vps/check_uuid_type") {
    return JsonReply(
        200, {{"result", true}, {"data", {{"check_result", true}, {"uuid_type", "stake"}}}});
  }
  if (path == "/api/miner_pool/get_mp_address") {
    return JsonReply(
        200, {{"result", true}, {"data", {{"address", "127.0.0.1:9000"}, {"name", "demo-pool"}}}});
  }
  if (path.starts_with("/api/")) {
    return JsonReply(200, {{"result", true}, {"code", 200}, {"message", "success"}});
  }
  return JsonReply(404, {{"code", 404}, {"message", "not found"}});
}

Reply FakeCloud::Answer(const HttpFakeServer::Request& req) {
  const std::string path = req.Path();
  Call call{.request = req};
  std::string signed_id;
  bool check = false;
  if (path.starts_with(kPlatformPrefix) && req.method == "POST") {
    check = true;
    signed_id = req.Header("device_id").value_or("");
  } else if (path == "/api/accounts/sync_crest_order" || path == "/api/vps/sync_device_wifi") {
    check = true;
    signed_id = BodyDeviceId(req.body);
  }
  // Platform calls sign the id from their header under the platform kind; the two device reports
  // sign the id from their body under an empty kind. GetSign gets both secrets either way.
  if (check) {
    const std::string_view kind =
        path.starts_with(kPlatformPrefix) ? security::kSignTypePlatform : std::string_view();
    const std::string expected =
        security::GetSign(req.Header("timestamp").value_or(""), signed_id, kind,
                          options_.platform_sign_token, options_.user_token_key);
    call.signed_request = true;
    // A missing header is an empty optional and never equals the expected text, so an unsigned
    // request fails.
    call.signature_ok = req.Header("signature") == expected;
  }

  // Called before mu_ is taken, so the callback may use Script or calls() without blocking itself.
  // A reply it scripts already applies to this request, which is not yet among the recorded calls.
  if (options_.on_call) options_.on_call(call);
  std::lock_guard lock(mu_);
  // Recorded ahead of the refusals below, so tests can also inspect rejected requests.
  calls_.push_back(call);
  if (check && !call.signature_ok) {
    return JsonReply(401, {{"code", 401}, {"message", "signature mismatch"}});
  }
  if (path == "/demo/user_token") {
    const Json claims = {{"user_id", 1},
                         {"email", QueryValue(req.target, "email")},
                         {"vrel_account", ""},
                         {"token_hash", ""},
                         {"uuid", QueryValue(req.target, "uuid")}};
    return JsonReply(200, {{"token", MakeJwt(claims.dump(), options_.user_token_key)}});
  }
  if (path == kBindOrder || path == kUnbindOrder) {
    const std::string auth = req.Header("Authorization").value_or("");
    // "bearer " is 7 characters long, so a size of 7 means the token is empty. The prefix must be
    // in lower case.
    if (!auth.starts_with("bearer ") || auth.size() == 7) {
      return JsonReply(401, {{"result", false}, {"code", 401}, {"error", "token must exist"}});
    }
  }
  if (auto it = scripts_.find(path); it != scripts_.end()) return it->second;
  if (auto pool = PoolAnswer(req, options_.pool_sign_token, pool_members_)) return *pool;
  if (auto hc = HeadControllerAnswer(req)) return *hc;
  if (auto package = DemoAppPackage(req)) return *package;
  // Counts only binds that get the default reply; refused or scripted ones use up no order number.
  if (path == kBindOrder) ++orders_;
  return DefaultReply(path, orders_, options_.order_prefix);
}

}  // namespace keelbox::fakes
