#include "http/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "db/lock_wait.h"
#include "http/auth.h"
#include "http/middleware.h"
#include "http/worker_pool.h"

namespace keelbox::http {
namespace {

// The HTTP methods of RESTinio's default, under a type of our own: the parser callbacks are
// chosen by this type, and ours count the chunks of a body (below).
struct ChunkCountingMethods : restinio::default_http_methods_t {};

class ShardPeers;

// Each IO thread runs a RESTinio server of its own on its own IO context (see Shard), so a
// connection's handlers never run on two threads and need no strand. RESTinio's own connection
// count limiter is off: in 0.6.16 every connection refused by the IP blocker keeps an accept
// slot of the limiter for good, so that refusals would end with no connection accepted at all.
// PeerLimiter enforces both limits instead.
struct Traits : restinio::default_traits_t {
  using strand_t = restinio::noop_strand_t;
  using http_methods_mapper_t = ChunkCountingMethods;
  using ip_blocker_t = ShardPeers;
  using connection_state_listener_t = ShardPeers;
};

}  // namespace
}  // namespace keelbox::http

namespace restinio::impl {

// RESTinio's parser callbacks, but a chunked body in more than kMaxBodyChunks chunks fails the
// parse (and closes the connection): the parser keeps a record per chunk, which would let a
// body of 1-byte chunks cost sixteen times its size.
template <>
inline http_parser_settings create_parser_settings<keelbox::http::ChunkCountingMethods>() noexcept {
  http_parser_settings settings = create_parser_settings<default_http_methods_t>();
  settings.on_chunk_header = [](http_parser* parser) -> int {
    // A size of 0 is the last chunk, which is not kept.
    const auto* ctx = reinterpret_cast<const http_parser_ctx_t*>(parser->data);
    if (parser->content_length != 0 &&
        ctx->m_chunked_info_block.m_chunks.size() >= keelbox::http::kMaxBodyChunks) {
      return -1;
    }
    return restinio_chunk_header_cb(parser);
  };
  return settings;
}

}  // namespace restinio::impl

namespace keelbox::http {
namespace {

using HttpServer = restinio::http_server_t<Traits>;
using RequestHandle = restinio::request_handle_t;

// Counts the open connections, in all and of each peer (an IPv4 address, or the /64 network of
// an IPv6 address), and refuses new ones past either limit. An acceptor asks `Inspect` before it
// takes a connection (a refused one is closed at once); connections are counted when RESTinio
// reports them accepted, which happens before that acceptor's next accept, and released when it
// reports them closed. With an acceptor per IO thread a limit can be passed by one connection
// per other IO thread. Connection ids are those of one shard's server, so the shard's number
// goes with them.
class PeerLimiter {
 public:
  PeerLimiter(size_t total, size_t per_peer)
      : max_total_(total == 0 ? 1 : total), per_peer_(per_peer == 0 ? 1 : per_peer) {}

  restinio::ip_blocker::inspection_result_t Inspect(
      const restinio::ip_blocker::incoming_info_t& info) noexcept {
    const std::string key = Key(info.remote_endpoint().address());
    std::lock_guard lock(mu_);
    if (peers_.size() >= max_total_) return restinio::ip_blocker::deny();
    const auto it = counts_.find(key);
    if (it != counts_.end() && it->second >= per_peer_) return restinio::ip_blocker::deny();
    return restinio::ip_blocker::allow();
  }

  void Changed(size_t shard, const restinio::connection_state::notice_t& notice) noexcept {
    try {
      const std::pair<size_t, restinio::connection_id_t> id{shard, notice.connection_id()};
      const auto cause = notice.cause();
      if (restinio::get_if<restinio::connection_state::accepted_t>(&cause) != nullptr) {
        std::string key = Key(notice.remote_endpoint().address());
        std::lock_guard lock(mu_);
        ++counts_[key];
        peers_.emplace(id, std::move(key));
      } else if (restinio::get_if<restinio::connection_state::closed_t>(&cause) != nullptr) {
        std::lock_guard lock(mu_);
        const auto peer = peers_.find(id);
        if (peer == peers_.end()) return;
        const auto count = counts_.find(peer->second);
        if (count != counts_.end() && --count->second == 0) counts_.erase(count);
        peers_.erase(peer);
      }
    } catch (...) {
      // Out of memory while counting: the connection goes uncounted.
    }
  }

 private:
  static std::string Key(const asio::ip::address& a) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return std::string(b.begin(), b.end());
    }
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
      return std::string(b.begin(), b.end());
    }
    const auto b = v6.to_bytes();
    return std::string(b.begin(), b.begin() + 8);
  }

  const size_t max_total_;
  const size_t per_peer_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> counts_;
  std::map<std::pair<size_t, restinio::connection_id_t>, std::string> peers_;
};

// The IP blocker and state listener of one shard's server: the shared limiter, told the shard.
class ShardPeers {
 public:
  ShardPeers(std::shared_ptr<PeerLimiter> limiter, size_t shard)
      : limiter_(std::move(limiter)), shard_(shard) {}
  restinio::ip_blocker::inspection_result_t inspect(
      const restinio::ip_blocker::incoming_info_t& info) noexcept {
    return limiter_->Inspect(info);
  }
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    limiter_->Changed(shard_, notice);
  }

 private:
  std::shared_ptr<PeerLimiter> limiter_;
  size_t shard_;
};

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Whether the authentication check of `auth` reads the database.
bool AuthReadsDatabase(Auth auth) {
  return auth == Auth::kUser || auth == Auth::kAccess || auth == Auth::kDevice;
}

Method MethodOf(const restinio::http_method_id_t& m) {
  switch (m.raw_id()) {
    case HTTP_GET:
      return Method::kGet;
    case HTTP_POST:
      return Method::kPost;
    case HTTP_PUT:
      return Method::kPut;
    case HTTP_PATCH:
      return Method::kPatch;
    case HTTP_DELETE:
      return Method::kDelete;
    case HTTP_HEAD:
      return Method::kHead;
    case HTTP_OPTIONS:
      return Method::kOptions;
    default:
      return Method::kOther;
  }
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The peer address as text; IPv4 peers of a dual-stack listener show as IPv4. IPv4 is written
// here (the C library's inet_ntop goes through printf).
std::string PeerAddress(const restinio::endpoint_t& ep) {
  const asio::ip::address a = ep.address();
  std::optional<asio::ip::address_v4> v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (!v4) {
    asio::error_code ec;
    return a.to_string(ec);
  }
  char text[16];
  char* at = text;
  for (const unsigned char byte : v4->to_bytes()) {
    if (at != text) *at++ = '.';
    at = std::to_chars(at, text + sizeof text, static_cast<unsigned>(byte)).ptr;
  }
  return std::string(text, at);
}

// "bind: Address already in use" -> "bind: address already in use".
std::string LowerFirstOfMessage(std::string text) {
  const size_t colon = text.rfind(": ");
  const size_t at = colon == std::string::npos ? 0 : colon + 2;
  if (at < text.size()) {
    text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  }
  return text;
}

// An IO context that can drop its pending operations (and the connections they hold) before
// the objects those connections refer to go away.
class IoContext final : public asio::io_context {
 public:
  IoContext() : asio::io_context(1) {}
  void Shutdown() { shutdown(); }
};

// One IO thread's part: its IO context and a RESTinio server on it. Every shard listens on the
// port with a socket of its own (SO_REUSEPORT), and the kernel spreads new connections over
// them by their addresses and ports.
struct Shard {
  IoContext io;
  std::unique_ptr<HttpServer> server;
};

}  // namespace

struct Server::Impl {
  Impl(ServerDeps d, ServerOptions o) : deps(d), options(std::move(o)) {
    RegisterNamedRules(validator);
    access_log = options.access_log;
    auto trusted = TrustedNetworks::Parse(deps.env.trusted_internal);
    if (!trusted) {
      setup_error = trusted.error();
      trusted = TrustedNetworks{};
    }
    auth = std::make_unique<Authenticator>(deps.zconfig, deps.db, deps.tokens, *trusted);
  }

  ~Impl() {
    Stop();
    // Handlers still queued or running finish first; they may complete answers, which only
    // post to the (no longer running) IO contexts.
    pool.reset();
    for (auto& shard : shards) {
      try {
        shard->server->close_sync();  // when Serve never ran the posted close did not either
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: closing the listener: %s\n", e.what());
      }
    }
    // Open connections live in the IO contexts' pending operations and refer to their server:
    // end them while the servers still exist, then the servers, then the IO contexts.
    for (auto& shard : shards) shard->io.Shutdown();
    for (auto& shard : shards) shard->server.reset();
  }

  Status Listen(uint16_t wanted);
  Status Serve();
  void Stop();

  restinio::request_handling_status_t OnRequest(RequestHandle req);
  bool RunsOnIoThread(const Route* route) const;
  void Handle(const RequestHandle& req, Request& request, const Route* route,
              core::Clock::SteadyTime start);
  void Send(const RequestHandle& req, Response& resp);
  void WriteAccessLine(int status, core::Clock::SteadyTime start, std::string_view client,
                       std::string_view method, std::string_view uri);
  std::unique_ptr<HttpServer> MakeServer(Shard& shard, size_t index, uint16_t port, bool v6);

  ServerDeps deps;
  ServerOptions options;
  Router router;
  Validator validator;
  std::optional<Error> setup_error;
  std::unique_ptr<Authenticator> auth;
  std::shared_ptr<core::Writer> access_log;

  // Destroyed in reverse order: workers first, then the shards that both refer to.
  std::vector<std::unique_ptr<Shard>> shards;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<PeerLimiter> peers;

  std::mutex mu;  // Listen, Serve and Stop against each other
  std::atomic<uint16_t> port{0};
  bool stop_requested = false;
};

std::unique_ptr<HttpServer> Server::Impl::MakeServer(Shard& shard, size_t index, uint16_t port,
                                                     bool v6) {
  restinio::server_settings_t<Traits> s{port, v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4()};
  auto shard_peers = std::make_shared<ShardPeers>(peers, index);
  s.ip_blocker(shard_peers).connection_state_listener(shard_peers);
  s.request_handler([this](RequestHandle req) { return OnRequest(std::move(req)); })
      .read_next_http_message_timelimit(options.read_timeout)
      .write_http_response_timelimit(options.write_timeout)
      .handle_request_timeout(options.handler_timeout)
      .max_pipelined_requests(1)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_body_size(options.max_body_bytes)
                                    .max_url_size(options.max_url_bytes)
                                    .max_field_name_size(options.max_header_bytes)
                                    .max_field_value_size(options.max_header_bytes)
                                    .max_field_count(options.max_header_fields))
      .acceptor_options_setter([v6](restinio::acceptor_options_t& a) {
        a.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        a.set_option(ReusePort(true));
        // One socket for both families, as ":<port>" means.
        if (v6) a.set_option(asio::ip::v6_only(false));
      })
      .acceptor_post_bind_hook([this, index](asio::ip::tcp::acceptor& a) {
        // asio opens its sockets without close-on-exec; a listener inherited by a program that
        // outlives the daemon would keep the port from the next run.
        if (!core::SetCloseOnExec(a.native_handle())) {
          throw asio::system_error(asio::error_code(errno, asio::system_category()), "fcntl");
        }
        if (index == 0) this->port.store(a.local_endpoint().port());
      });
  return std::make_unique<HttpServer>(restinio::external_io_context(shard.io), std::move(s));
}

// Binds a plain socket (without SO_REUSEPORT) to the port and lets it go: fails when anything,
// another daemon with SO_REUSEPORT included, holds the port.
void ProbePort(uint16_t port, bool v6) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  probe.open(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  core::SetCloseOnExec(probe.native_handle());
  probe.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  if (v6) probe.set_option(asio::ip::v6_only(false));
  probe.bind({v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), port});
}

Status Server::Impl::Listen(uint16_t wanted) {
  std::lock_guard lock(mu);
  if (auto st = router.Check(); !st) return st;
  if (setup_error) return std::unexpected(*setup_error);
  if (!shards.empty()) {
    return std::unexpected(Error(ErrorKind::kInvalidArgument, "already listening"));
  }
  if (stop_requested) return std::unexpected(Error(ErrorKind::kUnavailable, "server stopped"));

  const std::string where = "listen tcp :" + std::to_string(wanted) + ": ";
  const size_t n = options.io_threads == 0 ? 1 : options.io_threads;
  peers = std::make_shared<PeerLimiter>(options.max_connections, options.max_connections_per_peer);
  auto open = [&](bool v6) -> Status {
    try {
      if (wanted != 0) ProbePort(wanted, v6);
      std::vector<std::unique_ptr<Shard>> opened;
      for (size_t i = 0; i < n; ++i) {
        auto shard = std::make_unique<Shard>();
        // The first shard may let the system choose the port; the others take the same.
        shard->server = MakeServer(*shard, i, i == 0 ? wanted : port.load(), v6);
        // Nothing runs on the IO context yet, so opening from this thread is safe.
        shard->server->open_sync();
        opened.push_back(std::move(shard));
      }
      shards = std::move(opened);
      return {};
    } catch (const asio::system_error& e) {
      ErrorKind kind = ErrorKind::kUnavailable;
      if (v6 && (e.code() == asio::error::address_family_not_supported ||
                 e.code() == asio::error::operation_not_supported)) {
        kind = ErrorKind::kNotFound;  // no IPv6 here: try IPv4
      }
      return std::unexpected(Error(kind, where + LowerFirstOfMessage(e.what())));
    } catch (const std::exception& e) {
      return std::unexpected(Error(ErrorKind::kUnavailable, where + e.what()));
    }
  };
  Status st = open(true);
  if (!st && st.error().Is(ErrorKind::kNotFound)) st = open(false);
  if (!st) {
    port.store(0);
    return st;
  }
  pool = std::make_unique<WorkerPool>(options.workers);
  return {};
}

Status Server::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (shards.empty()) {
      return std::unexpected(Error(ErrorKind::kInvalidArgument, "not listening"));
    }
    if (stop_requested) return {};
  }
  auto run = [](Shard& shard) {
    // A lock held elsewhere on the SQLite file fails this thread's writes soon instead of
    // holding up every connection of the thread for the whole lock wait.
    db::SetThreadLockWait(kIoThreadLockWait);
    while (true) {
      try {
        shard.io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http io thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http io thread: unknown exception\n");
      }
    }
  };
  std::vector<std::thread> extra;
  for (size_t i = 1; i < shards.size(); ++i) extra.emplace_back(run, std::ref(*shards[i]));
  run(*shards.front());
  for (auto& t : extra) t.join();
  return {};
}

void Server::Impl::Stop() {
  std::lock_guard lock(mu);
  if (stop_requested) return;
  stop_requested = true;
  // Each acceptor is closed on its own IO thread, which then leaves io.run(); the connections
  // close when the IO contexts go.
  for (auto& shard : shards) {
    auto halt = [io = &shard->io] { io->stop(); };
    shard->server->close_async(halt, [halt](std::exception_ptr) { halt(); });
  }
}

restinio::request_handling_status_t Server::Impl::OnRequest(RequestHandle req) {
  const auto start = deps.clock.SteadyNow();
  const auto& header = req->header();
  if (header.method() == restinio::http_method_options()) {
    // CORS pre-flight: answered here, no route, no request log.
    Response resp;
    Send(req, resp);
    WriteAccessLine(200, start, PeerAddress(req->remote_endpoint()), "OPTIONS",
                    header.request_target());
    return restinio::request_accepted();
  }
  std::optional<Request> request;
  const Route* route = nullptr;
  // Last-resort guard: a fault while reading the request is HTTP 500, empty body.
  try {
    StringPairs headers;
    headers.reserve(header.fields_count());
    header.for_each_field(
        [&](const restinio::http_header_field_t& f) { headers.emplace_back(f.name(), f.value()); });
    request.emplace(Request::Init{.method = MethodOf(header.method()),
                                  .method_name = header.method().c_str(),
                                  .uri = header.request_target(),
                                  .headers = std::move(headers),
                                  .body = req->body(),
                                  .peer_address = PeerAddress(req->remote_endpoint()),
                                  .validator = &validator});
    StringPairs params;
    route = router.Match(request->method(), request->path(), &params);
    request->SetParams(std::move(params));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: fault while reading %s: %s\n", header.method().c_str(), e.what());
    Response resp = EmptyResponse(500);
    Send(req, resp);
    WriteAccessLine(500, start, PeerAddress(req->remote_endpoint()), header.method().c_str(),
                    header.request_target());
    return restinio::request_accepted();
  }
  if (RunsOnIoThread(route)) {
    Handle(req, *request, route, start);
  } else {
    pool->Post([this, req = std::move(req), r = std::move(*request), route, start]() mutable {
      Handle(req, r, route, start);
    });
  }
  return restinio::request_accepted();
}

bool Server::Impl::RunsOnIoThread(const Route* route) const {
  if (route == nullptr) return true;  // the plain 404
  switch (route->runs) {
    case Runs::kInline:
      return !(options.database_blocks && AuthReadsDatabase(route->auth));
    case Runs::kDatabase:
      return !options.database_blocks;
    case Runs::kMayBlock:
      return false;
  }
  return false;
}

void Server::Impl::Handle(const RequestHandle& req, Request& request, const Route* route,
                          core::Clock::SteadyTime start) {
  const auto& header = req->header();
  Response resp;
  bool logged = true;
  // Last-resort guard: anything that escapes the middlewares below is HTTP 500, empty body.
  try {
    resp = Dispatch(route, *auth, request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: fault while handling %s %s: %s\n", header.method().c_str(),
                 request.path().c_str(), e.what());
    resp = EmptyResponse(500);
    logged = false;
  } catch (...) {
    std::fprintf(stderr, "http: unknown fault while handling %s %s\n", header.method().c_str(),
                 request.path().c_str());
    resp = EmptyResponse(500);
    logged = false;
  }
  const int status = resp.status;
  // An answer to HEAD has no body.
  if (header.method() == restinio::http_method_head()) {
    resp.body.clear();
    resp.file.reset();
  }
  Send(req, resp);
  try {
    if (logged) LogRequest(status, request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: request log failed: %s\n", e.what());
  }
  WriteAccessLine(status, start, request.peer_address(), request.method_name(), request.uri());
}

void Server::Impl::Send(const RequestHandle& req, Response& resp) {
  try {
    auto out = req->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(resp.status)},
        ReasonPhrase(resp.status)});
    for (const auto& [name, value] : kCorsHeaders) {
      out.append_header(std::string(name), std::string(value));
    }
    if (!resp.content_type.empty()) {
      out.append_header(restinio::http_field::content_type, std::move(resp.content_type));
    }
    for (auto& [name, value] : resp.headers) out.append_header(std::move(name), std::move(value));
    if (resp.file) {
      // RESTinio closes its own descriptor once the file is sent or the connection is gone.
      const int fd = ::fcntl(resp.file->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
      out.set_body(restinio::sendfile(restinio::file_descriptor_holder_t{fd},
                                      restinio::file_meta_t{resp.file->size(), {}})
                       .timelimit(options.file_write_timeout));
    } else {
      out.set_body(std::move(resp.body));
    }
    out.done();
  } catch (const std::exception& e) {
    // The connection went away under the handler; nothing to answer.
    std::fprintf(stderr, "http: answer not sent: %s\n", e.what());
  }
}

void Server::Impl::WriteAccessLine(int status, core::Clock::SteadyTime start,
                                   std::string_view client, std::string_view method,
                                   std::string_view uri) {
  try {
    const auto latency = deps.clock.SteadyNow() - start;
    const std::string line = AccessLine(deps.clock.Now(), status, latency, client, method, uri);
    if (access_log) {
      (void)access_log->Write(line);
    } else {
      log::WriteConsoleLine(line);
    }
  } catch (const std::exception&) {
    // The access line is best effort.
  }
}

Server::Server(ServerDeps deps, ServerOptions options)
    : impl_(std::make_unique<Impl>(deps, std::move(options))) {}

Server::~Server() = default;

Router& Server::Routes() { return impl_->router; }
Validator& Server::Validations() { return impl_->validator; }
const Authenticator& Server::Authentication() const { return *impl_->auth; }
Status Server::Listen(uint16_t port) { return impl_->Listen(port); }
Status Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }
uint16_t Server::Port() const { return impl_->port.load(); }

void RegisterCoreRoutes(Router& router) {
  router.Group("/v1").Add(Method::kGet, "/ping", Auth::kNone, Runs::kInline, Ping);
}

Response Ping(Request&) { return Success("pong success"); }

}  // namespace keelbox::http
