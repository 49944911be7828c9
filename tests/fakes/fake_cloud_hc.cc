// The head controller's service of the fake cloud: the user registration and the overlay
// address allocation.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fakes/fake_cloud.h"

namespace keelbox::fakes {

namespace {

using Json = nlohmann::json;
using Reply = HttpFakeServer::Reply;

// Answers a user registration and an address allocation with the fixed values of FakeCloud and
// keeps no state: the body is parsed once, TextOf checks each field, and Answer wraps the result
// as message, code and data.
constexpr std::string_view kRegisterUser = "/api/v1/user";
constexpr std::string_view kIpAllocate = "/headctrl/ipam/ip_allocate";

// The code in the body is 0 for success and repeats the HTTP status otherwise, so a refusal says
// 400 in both places, with null data.
Reply Answer(int status, std::string_view message, Json data = nullptr) {
  return Reply{.status = status,
               .body = Json{{"message", std::string(message)},
                            {"code", status == 200 ? 0 : status},
                            {"data", std::move(data)}}
                           .dump()};
}

// The text of `key` in the JSON object `body`; nullopt when absent or not a text.
std::optional<std::string> TextOf(const Json& body, const char* key) {
  // The contains test must come before body[key]: on a const Json that operator is undefined for
  // an absent key.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

std::optional<Reply> HeadControllerAnswer(const HttpFakeServer::Request& req) {
  const std::string path = req.Path();
  if (req.method != "POST" || (path != kRegisterUser && path != kIpAllocate)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so TextOf
  // finds nothing and the answer is 400.
  const Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  const auto device_id = TextOf(body, "device_id");
  if (path == kRegisterUser) {
    const auto user_uuid = TextOf(body, "user_uuid");
    // The token is built from user_uuid, so it must not be empty: "u1" gives "hc-token-u1".
    if (!user_uuid || user_uuid->empty() || !device_id) return Answer(400, "invalid user");
    return Answer(200, "ok",
                  {{"user_uuid", *user_uuid},
                   {"user_type", 0},
                   {"email", TextOf(body, "email").value_or("")},
                   {"token", std::string(FakeCloud::kHcTokenPrefix) + *user_uuid},
                   {"hc_ip_address", std::string(FakeCloud::kHcUserIp)}});
  }
  if (!device_id || device_id->empty()) return Answer(400, "invalid device");
  return Answer(200, "ok",
                {{"device_id", *device_id},
                 {"device_type", 0},
                 {"ip_address", std::string(FakeCloud::kHcDeviceIp)},
                 {"rpc", ""}});
}

}  // namespace keelbox::fakes
