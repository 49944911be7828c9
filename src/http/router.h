#pragma once

// The route table. Routes are registered before the server listens and only read afterwards.
//
//   auto account = router.Group("/v1/account");
//   account.Add(Method::kGet, "/info", Auth::kUser, Runs::kDatabase,
//               [&](Request& r) { return GetInfo(r); });
//   account.Add(Method::kPost, "/login", Auth::kNone, Runs::kMayBlock, ...);  // hashes a password
//
// Each method has its own tree of path segments. A fixed segment wins over a ":name" segment at
// the same place whatever the order of registration ("/v1/account/info" is never an id); when
// the fixed branch leads nowhere, the ":name" branch is tried. A ":name" segment takes one
// non-empty path segment.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"

namespace keelbox::http {

// The authentication check that runs before a route's handler.
enum class Auth : uint8_t {
  kNone,
  kUser,    // local user token (AuthMiddleWare)
  kAccess,  // access-password token (AuthAccessMiddleWare)
  kCloud,   // cloud user token (AuthUserMiddleWare)
  kDevice,  // device token, or an internal caller (AuthDeviceIdMiddleWare)
};

// Where a route's handler runs, said at registration. A handler that may block runs on the
// worker pool; the others run on the IO thread that parsed the request, which saves two thread
// wake-ups per request but holds up that thread's other connections while the handler runs.
// "May block" is: run a command, call out over the network, wait or sleep, hash or check a
// password, assemble an archive, or take a lock that such work holds.
enum class Runs : uint8_t {
  kInline,    // answers from memory and the request alone
  kDatabase,  // short database reads and writes: inline on SQLite; on the worker pool when the
              // database is a server (MySQL), since then every statement is a network round trip
  kMayBlock,  // the worker pool; the default for a route that does not say
};

using Handler = std::function<Response(Request&)>;

struct Route {
  Method method = Method::kGet;
  std::string path;  // the registered pattern, "/v1/account/:id"
  Auth auth = Auth::kNone;
  Runs runs = Runs::kMayBlock;
  Handler handler;
};

class Router;

// Routes under a common prefix: the prefix joined with each route's own segment.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {}

  void Add(Method method, std::string_view segment, Auth auth, Runs runs, Handler handler);
  // Runs::kMayBlock.
  void Add(Method method, std::string_view segment, Auth auth, Handler handler);
  RouteGroup Group(std::string_view segment) const;
  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route on an absolute path. A malformed path or a second route for the same
  // method and path is kept as the table's error (see Check) and the route is ignored.
  void Add(Method method, std::string_view path, Auth auth, Runs runs, Handler handler);
  // Runs::kMayBlock.
  void Add(Method method, std::string_view path, Auth auth, Handler handler);
  RouteGroup Group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }

  // The first registration error, if any; the server refuses to listen with one.
  Status Check() const;

  // The route for a request path (already percent-decoded), with its path parameters; nullptr
  // when no route of that method matches.
  const Route* Match(Method method, std::string_view path, StringPairs* params) const;

  size_t size() const { return count_; }

 private:
  struct Node;

  std::unique_ptr<Node> trees_[kMethodCount];
  size_t count_ = 0;
  std::optional<Error> error_;
};

// Joins a group prefix and a route segment with exactly one "/" between them; a trailing "/"
// of the segment is kept ("/v1" + "/ping" and "/v1/" + "ping" are "/v1/ping").
std::string JoinPaths(std::string_view prefix, std::string_view segment);

}  // namespace keelbox::http
