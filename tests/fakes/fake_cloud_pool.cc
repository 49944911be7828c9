// The mining pool's service of the fake cloud: registrations and signed removals.

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "security/sign.h"

namespace keelbox::fakes {

namespace {

using Json = nlohmann::json;
using Reply = HttpFakeServer::Reply;

// Tries a request against three routes in turn and answers from the member set the caller passes
// in, or gives nullopt when none fits. A registration adds the device id to the set and a signed
// removal takes it out, so removing the same device twice in a row fails the second time.
// PoolAnswer takes no lock itself, so its caller must guard the set; PoolMembers copies
// pool_members_ under mu_.
constexpr std::string_view kRegister = "/api/v1/minerManage/tessel_miner_register";
constexpr std::string_view kRemovePrefix = "/api/v1/minerManage/crest_miner/";
constexpr std::string_view kPoolAddress = "/api/miner_pool/get_mp_address";

Reply Answer(int status, std::string_view message) {
  return Reply{.status = status,
               .body = Json{{"code", status}, {"message", std::string(message)}}.dump()};
}

}  // namespace

std::optional<Reply> PoolAnswer(const HttpFakeServer::Request& req,
                                std::string_view pool_sign_token, std::set<std::string>& members) {
  const std::string path = req.Path();
  // The pool kPoolName is served here: its address is this server's.
  if (path == kPoolAddress && req.target.find("name=" + std::string(FakeCloud::kPoolName)) !=
                                  std::string::npos) {
    // The Host header carries the address the client used, normally with the port, so the pool's
    // address leads back to this server.
    const Json data = {{"address", "http://" + req.Header("Host").value_or("127.0.0.1")},
                       {"name", std::string(FakeCloud::kPoolName)}};
    return Reply{.status = 200, .body = Json{{"result", true}, {"data", data}}.dump()};
  }
  if (path == kRegister && req.method == "POST") {
    const Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    // The bucket only has to be present; its type and value are not looked at.
    if (!body.is_object() || !body.contains("device_id") || !body["device_id"].is_string() ||
        !body.contains("bucket")) {
      return Answer(400, "invalid registration");
    }
    members.insert(body["device_id"].get<std::string>());
    return Answer(200, "success");
  }
  if (path.starts_with(kRemovePrefix) && req.method == "DELETE") {
    const std::string device_id = path.substr(kRemovePrefix.size());
    const std::string expected = security::GetSign(req.Header("timestamp").value_or(""), device_id,
                                                   security::kSignTypePlatform, pool_sign_token, {});
    // An absent signature header compares unequal to every string, so it gets 401 as well. This
    // test precedes the erase, so a badly signed removal leaves the set unchanged.
    if (req.Header("signature") != expected) return Answer(401, "signature mismatch");
    if (members.erase(device_id) == 0) return Answer(400, "Failed to find miner");
    return Answer(200, "success");
  }
  return std::nullopt;
}

std::set<std::string> FakeCloud::PoolMembers() const {
  std::lock_guard lock(mu_);
  return pool_members_;
}

}  // namespace keelbox::fakes
