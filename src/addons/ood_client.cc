/*
 * Speaks HTTP with the OOD and converts between its JSON and the program's structures. A caller
 * first reads the access token from its file, then passes it to the check or the activation, which
 * put it in the URL and add a timestamp header. The check's answer goes through the parser into a
 * CyfsCheckInfo, which can be written out again with or without the token. Transport errors, bad
 * statuses and unreadable answers come back as error results instead of exceptions.
 */
#include "addons/ood_client.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/format.h"
#include "core/json_parse.h"
#include "core/log.h"

namespace keelbox::addons {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads `key` of `obj` into `out` when present and not null; a value of another type throws.
template <class T>
void Get(const json& obj, const char* key, T& out) {
  // For a missing or null key `out` keeps what it held, so the defaults of the structure stand for
  // whatever the answer leaves out.
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) it->get_to(out);
}

// Gives a section of the answer to read from. A missing or null section becomes one shared empty
// object, on which each Get finds nothing. Otherwise the reference points into `obj`, which must
// outlive it.
const json& Object(const json& obj, const char* key) {
  static const json kEmpty = json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  // Thrown as a JSON type error so that the parser's single catch handles it like a wrong field
  // type.
  if (!it->is_object())
    throw json::type_error::create(302, std::string(key) + " is no object", nullptr);
  return *it;
}

// Percent-encodes everything but the unreserved characters, so that a token is one query value.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would make `c >> 4` a negative index. For example
  // '+' is 0x2B, giving kHex[2] and kHex[11], so "%2B"; left bare, it could be read as a space.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Lenient about what is absent, strict about what is there: one field of a wrong type discards the
// whole answer, and no half-filled structure is returned.
Result<CyfsCheckInfo> ParseCyfsCheckInfo(std::string_view body) {
  try {
    const json j = core::ParseJsonOrThrow(body);
    if (!j.is_object()) return Fail(ErrorKind::kInvalidArgument, "cyfs check answer is no object");
    CyfsCheckInfo info;
    Get(j, "activation", info.activation);
    // Kept as JSON text because its type is left open: the number 3 is stored as 3, the string ok
    // with its quotes. CyfsCheckInfoJson parses the text to put the same value back.
    if (auto it = j.find("check_status"); it != j.end()) info.check_status = it->dump();
    const json& d = Object(j, "device_info");
    Get(d, "mac_address", info.device_info.mac_address);
    Get(d, "model", info.device_info.model);
    Get(d, "device_sn", info.device_info.device_sn);
    Get(d, "processor_brand", info.device_info.processor_brand);
    Get(d, "total_memory", info.device_info.total_memory);
    Get(d, "ssd_total_disk_space", info.device_info.ssd_total_disk_space);
    Get(d, "ssd_available_disk_space", info.device_info.ssd_available_disk_space);
    Get(d, "hdd_total_disk_space", info.device_info.hdd_total_disk_space);
    Get(d, "hdd_available_disk_space", info.device_info.hdd_available_disk_space);
    Get(d, "private_ip_address", info.device_info.private_ip_address);
    const json& a = Object(j, "access_info");
    Get(a, "addrs", info.access_info.addrs);
    Get(a, "access_token", info.access_info.access_token);
    const json& b = Object(j, "bind_info");
    Get(b, "area", info.bind_info.area);
    Get(b, "owner_id", info.bind_info.owner_id);
    Get(b, "name", info.bind_info.name);
    Get(b, "index", info.bind_info.index);
    Get(b, "unique_id", info.bind_info.unique_id);
    Get(b, "device_id", info.bind_info.device_id);
    Get(b, "device", info.bind_info.device);
    return info;
  } catch (const json::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

std::string CyfsCheckInfoJson(const CyfsCheckInfo& info, bool with_token) {
  const auto& d = info.device_info;
  const auto& b = info.bind_info;
  // The ordered type writes the keys in the order listed here. Each list of pairs becomes an
  // object only because every pair starts with a string; otherwise it would turn into an array.
  ordered_json j{
      {"activation", info.activation},
      {"check_status", json::parse(info.check_status, nullptr, false)},
      {"device_info",
       {{"mac_address", d.mac_address},
        {"model", d.model},
        {"device_sn", d.device_sn},
        {"processor_brand", d.processor_brand},
        {"total_memory", d.total_memory},
        {"ssd_total_disk_space", d.ssd_total_disk_space},
        {"ssd_available_disk_space", d.ssd_available_disk_space},
        {"hdd_total_disk_space", d.hdd_total_disk_space},
        {"hdd_available_disk_space", d.hdd_available_disk_space},
        {"private_ip_address", d.private_ip_address}}},
      {"access_info",
       {{"addrs", info.access_info.addrs},
        {"access_token", with_token ? info.access_info.access_token : ""}}},
      {"bind_info",
       {{"area", b.area},
        {"owner_id", b.owner_id},
        {"name", b.name},
        {"index", b.index},
        {"unique_id", b.unique_id},
        {"device_id", b.device_id},
        {"device", b.device}}},
  };
  return j.dump();
}

OodClient::OodClient(core::HttpClient& http, core::Clock& clock, const core::Paths& paths,
                     std::string port)
    : http_(http), clock_(clock), paths_(paths), port_(std::move(port)) {}

Result<std::string> OodClient::GetCyfsToken() const {
  // Read from the file on each call, so a token written by a new installation is picked up without
  // a restart.
  auto token = core::ReadFile(paths_.Resolve(kOodTokenPath));
  if (!token) log::Error("get cyfs token error is :", token.error());
  return token;
}

std::string OodClient::Url(std::string_view host, std::string_view call,
                           std::string_view token) const {
  return core::Sprintf("http://%s:%s/%s?access_token=%s", host.empty() ? kOodHost : host, port_,
                       call, QueryEscape(token));
}

core::HttpHeaders OodClient::Timestamp() const {
  // Whole seconds as decimal text; the fraction is cut off, not rounded.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  return {{"timestamp", std::to_string(secs)}};
}

Result<CyfsCheckInfo> OodClient::CheckCyfs(std::string_view host, const std::string& token) {
  // The key contains the token, so checks made with different tokens are kept apart.
  return checks_.Do("access_token_" + token, [&]() -> Result<CyfsCheckInfo> {
    core::HttpRequest req{
        .method = "GET", .url = Url(host, "check", token), .headers = Timestamp()};
    auto resp = http_.Do(req);
    // The order of the tests matters, since `resp` may be dereferenced only once it is known to
    // hold a response. A transport error is passed on as it is, status 200 goes to the parser and
    // may still fail there, and any other status, such as 503, becomes kUnavailable with the body
    // in its message.
    Result<CyfsCheckInfo> out =
        !resp                 ? Result<CyfsCheckInfo>(std::unexpected(resp.error()))
        : resp->status == 200 ? ParseCyfsCheckInfo(resp->body)
                              : Fail(ErrorKind::kUnavailable,
                                     core::Sprintf("cyfs client: failed to status_code %d, err: %s",
                                                   resp->status, resp->body));
    if (!out) log::Error("check cyfs error is :", out.error());
    return out;
  });
}

Status OodClient::ActivateVood(std::string_view host, std::string_view token,
                               const BindItem& item) {
  const ordered_json body{
      {"owner", item.owner}, {"desc", item.desc}, {"sec", item.sec}, {"index", item.index}};
  // The token travels in the URL, the bind data in the JSON body.
  core::HttpRequest req{.method = "POST",
                        .url = Url(host, "activate", token),
                        .headers = Timestamp(),
                        .body = body.dump()};
  req.headers.emplace_back("Content-Type", "application/json");
  auto resp = http_.Do(req);
  if (!resp) {
    // Logged before the error is moved into the result; afterwards its message could be empty.
    log::Error("Activate cyfs error is :", resp.error());
    return std::unexpected(std::move(resp.error()));
  }
  // Only 200 counts as success, so even a 204 is a failure. The body of a 200 answer is not looked
  // at.
  if (resp->status != 200) {
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("failed to post ,status_code %d, err: %s", resp->status, resp->body));
  }
  log::Info("activate vood successful");
  return {};
}

}  // namespace keelbox::addons
