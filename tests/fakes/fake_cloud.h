#pragma once

// A fake of the maker's cloud on a loopback port: the device cloud ("/api/...") and the
// management platform ("/zephmgr/device/...") on one server, so that deploy.tesselIp,
// deploy.tesselPort and deploy.zeph_platform can all point at it.
//
//   fakes::FakeCloud cloud({.user_token_key = kUserKey, .platform_sign_token = kSignToken});
//   zconfig.mutable_deploy()->set_tesselip("http://127.0.0.1");
//   zconfig.mutable_deploy()->set_tesselport(std::to_string(cloud.port()));
//   zconfig.mutable_deploy()->set_zeph_platform(cloud.url());
//   cloud.Script("/api/vps/bind_crest_order", {.status = 500, .body = "down"});
//   cloud.Hang("/api/vps/bind_crest_order");     // answers only when the cloud stops
//   cloud.Calls("/api/vps/bind_crest_order")     // what was sent, with the signature verdict
//
// Signed requests are checked: every POST of the platform (signed with the platform signing
// token over the "timestamp" and "device_id" headers) and the device cloud's state reports
// "/api/accounts/sync_crest_order" and "/api/vps/sync_device_wifi" (signed with the user-token
// key over "timestamp" and the body's "device_id"). A bad signature is answered with status 401
// and {"code":401,"message":"signature mismatch"}; the bind and unbind orders need an
// "Authorization" header ("bearer" and a token) or are answered 401. Every other request gets
// its scripted answer, or by default a success in the service's own form; a bind answers with
// the next order number (order_prefix followed by 1, 2, ...).
//
// The mining pool's service (fake_cloud_pool.cc) answers on the same server, and the pool named
// kPoolName resolves to it ("/api/miner_pool/get_mp_address"): a registration
// "/api/v1/minerManage/tessel_miner_register" makes the body's "device_id" a member; a removal
// DELETE "/api/v1/minerManage/crest_miner/<device id>" must be signed with pool_sign_token and
// answers 400 "Failed to find miner" for a device that is not a member.
// The head controller's service (fake_cloud_hc.cc) answers there too, for tests that point
// broker.mqtt_server and the controller's port at this server: a user registration POST
// "/api/v1/user" gets the token kHcTokenPrefix + the user uuid and the overlay address
// kHcUserIp; an allocation POST "/headctrl/ipam/ip_allocate" gets the address kHcDeviceIp.
// The demo app package: GET or HEAD "/apps/hello.tar.bz2" answers a small app "hello" whose
// scripts keep their state in the file "status" of their directory (fake_cloud_apps.cc).
//
// The cloud's sign-in, for the demo: GET "/demo/user_token?uuid=U&email=E" answers
// {"token": "..."}, a cloud user token of user U (no expiry) signed with the user-token key, as
// the companion app would hold after signing in.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_fake_server.h"

namespace keelbox::fakes {

// The pool service's answer to `req`, nullopt for a path outside it (fake_cloud_pool.cc).
std::optional<HttpFakeServer::Reply> PoolAnswer(const HttpFakeServer::Request& req,
                                                std::string_view pool_sign_token,
                                                std::set<std::string>& members);
// The head controller's answer to `req`, nullopt for a path outside it (fake_cloud_hc.cc).
std::optional<HttpFakeServer::Reply> HeadControllerAnswer(const HttpFakeServer::Request& req);
// The answer to a request for the demo app package; nothing for other requests.
std::optional<HttpFakeServer::Reply> DemoAppPackage(const HttpFakeServer::Request& req);

class FakeCloud {
 public:
  // One request as it arrived, with whether its signature was checked and held.
  struct Call {
    HttpFakeServer::Request request;
    bool signed_request = false;  // a signature was required
    bool signature_ok = false;
  };

  struct Options {
    std::string user_token_key{};
    std::string platform_sign_token{};
    std::string pool_sign_token{};
    int port = 0;  // 0 takes a free loopback port
    std::string order_prefix = "KB-ORDER-";
    // Told of every request as it arrives, on the connection's thread.
    std::function<void(const Call&)> on_call{};
  };

  // The pool whose address is this server.
  static constexpr std::string_view kPoolName = "fake-pool";
  // The head controller's answers.
  static constexpr std::string_view kHcTokenPrefix = "hc-token-";
  static constexpr std::string_view kHcUserIp = "10.8.0.5";
  static constexpr std::string_view kHcDeviceIp = "10.8.0.9";

  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }  // "http://127.0.0.1:<port>"

  // The answer to every later request of `path` (without query), in place of the default.
  void Script(const std::string& path, HttpFakeServer::Reply reply);
  // Requests of `path` get no answer until the cloud stops.
  void Hang(const std::string& path);
  // Back to the default answer.
  void Unscript(const std::string& path);

  std::vector<Call> calls() const;
  std::vector<Call> Calls(std::string_view path) const;

  void Stop() { server_.Stop(); }

  // The device ids registered with the pool service.
  std::set<std::string> PoolMembers() const;

  // The default answers, by path (for the standalone server's help text and tests).
  static HttpFakeServer::Reply DefaultReply(std::string_view path, int64_t order_number,
                                            std::string_view order_prefix);

 private:
  HttpFakeServer::Reply Answer(const HttpFakeServer::Request& req);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, HttpFakeServer::Reply, std::less<>> scripts_;
  std::vector<Call> calls_;
  int64_t orders_ = 0;
  std::set<std::string> pool_members_;
  HttpFakeServer server_;  // last: its threads stop before the members above go
};

}  // namespace keelbox::fakes
