#include "http/server.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "http/auth.h"
#include "http/middleware.h"
#include "http/worker_pool.h"

namespace keelbox::http {

namespace {

struct Traits : restinio::default_traits_t {
  static constexpr bool use_connection_count_limiter = true;
};
using HttpServer = restinio::http_server_t<Traits>;
using RequestHandle = restinio::request_handle_t;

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

// The peer address as text; IPv4 peers of a dual-stack listener show as IPv4.
std::string PeerAddress(const restinio::endpoint_t& ep) {
  asio::error_code ec;
  const asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(ec);
  }
  return a.to_string(ec);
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

// Standard output for the access lines: one write(2) per line and no lock, so that workers
// finishing together do not queue behind each other. A line is far below PIPE_BUF, so lines do
// not interleave on a pipe or an appended file.
class StdoutLines final : public core::Writer {
 public:
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error(ErrorKind::kIo, core::ErrnoText(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

// An IO context that can drop its pending operations (and the connections they hold) before
// the objects those connections refer to go away.
class IoContext final : public asio::io_context {
 public:
  explicit IoContext(int concurrency) : asio::io_context(concurrency) {}
  void Shutdown() { shutdown(); }
};

}  // namespace

struct Server::Impl {
  Impl(ServerDeps d, ServerOptions o) : deps(d), options(std::move(o)) {
    RegisterNamedRules(validator);
    access_log = options.access_log ? options.access_log : std::make_shared<StdoutLines>();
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
    // post to the (no longer running) IO context.
    pool.reset();
    if (server) {
      try {
        server->close_sync();  // when Serve never ran the posted close did not either
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: closing the listener: %s\n", e.what());
      }
    }
    // Open connections live in the IO context's pending operations and refer to the server's
    // connection counter: end them while the server still exists, then the server, then the
    // IO context.
    io.Shutdown();
    server.reset();
  }

  Status Listen(uint16_t wanted);
  Status Serve();
  void Stop();

  restinio::request_handling_status_t OnRequest(RequestHandle req);
  void Handle(const RequestHandle& req, std::chrono::steady_clock::time_point start);
  void Send(const RequestHandle& req, Response& resp);
  void WriteAccessLine(int status, std::chrono::steady_clock::time_point start,
                       std::string_view client, std::string_view method, std::string_view uri);
  std::unique_ptr<HttpServer> MakeServer(uint16_t wanted, bool v6);

  ServerDeps deps;
  ServerOptions options;
  Router router;
  Validator validator;
  std::optional<Error> setup_error;
  std::unique_ptr<Authenticator> auth;
  std::shared_ptr<core::Writer> access_log;

  // Destroyed in reverse order: workers first, then the server, then the IO context that both
  // refer to.
  IoContext io{static_cast<int>(options.io_threads == 0 ? 1 : options.io_threads)};
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<WorkerPool> pool;

  std::mutex mu;  // Listen, Serve and Stop against each other
  std::atomic<uint16_t> port{0};
  bool stop_requested = false;
};

std::unique_ptr<HttpServer> Server::Impl::MakeServer(uint16_t wanted, bool v6) {
  restinio::server_settings_t<Traits> s{wanted, v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4()};
  s.request_handler([this](RequestHandle req) { return OnRequest(std::move(req)); })
      .read_next_http_message_timelimit(options.read_timeout)
      .write_http_response_timelimit(options.write_timeout)
      .handle_request_timeout(options.handler_timeout)
      .max_pipelined_requests(1)
      .max_parallel_connections(options.max_connections == 0 ? 1 : options.max_connections)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_body_size(options.max_body_bytes)
                                    .max_url_size(options.max_url_bytes)
                                    .max_field_name_size(options.max_header_bytes)
                                    .max_field_value_size(options.max_header_bytes)
                                    .max_field_count(options.max_header_fields))
      .acceptor_options_setter([v6](restinio::acceptor_options_t& a) {
        a.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        // One socket for both families, as ":<port>" means.
        if (v6) a.set_option(asio::ip::v6_only(false));
      })
      .acceptor_post_bind_hook(
          [this](asio::ip::tcp::acceptor& a) { port.store(a.local_endpoint().port()); });
  return std::make_unique<HttpServer>(restinio::external_io_context(io), std::move(s));
}

Status Server::Impl::Listen(uint16_t wanted) {
  std::lock_guard lock(mu);
  if (auto st = router.Check(); !st) return st;
  if (setup_error) return std::unexpected(*setup_error);
  if (server) return std::unexpected(Error(ErrorKind::kInvalidArgument, "already listening"));
  if (stop_requested) return std::unexpected(Error(ErrorKind::kUnavailable, "server stopped"));

  const std::string where = "listen tcp :" + std::to_string(wanted) + ": ";
  auto open = [&](bool v6) -> Status {
    try {
      auto s = MakeServer(wanted, v6);
      // Nothing runs on the IO context yet, so opening from this thread is safe.
      s->open_sync();
      server = std::move(s);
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
    if (!server) return std::unexpected(Error(ErrorKind::kInvalidArgument, "not listening"));
    if (stop_requested) return {};
  }
  auto run = [this] {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http io thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http io thread: unknown exception\n");
      }
    }
  };
  std::vector<std::thread> extra;
  const size_t n = options.io_threads == 0 ? 1 : options.io_threads;
  for (size_t i = 1; i < n; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  return {};
}

void Server::Impl::Stop() {
  std::lock_guard lock(mu);
  if (stop_requested) return;
  stop_requested = true;
  if (!server) return;
  // The acceptor is closed on its own strand; then every IO thread leaves io.run(), and the
  // connections close when the IO context goes.
  auto halt = [this] { io.stop(); };
  server->close_async(halt, [halt](std::exception_ptr) { halt(); });
}

restinio::request_handling_status_t Server::Impl::OnRequest(RequestHandle req) {
  const auto start = std::chrono::steady_clock::now();
  if (req->header().method() == restinio::http_method_options()) {
    // CORS pre-flight: answered here, no route, no request log.
    Response resp;
    Send(req, resp);
    WriteAccessLine(200, start, PeerAddress(req->remote_endpoint()), "OPTIONS",
                    req->header().request_target());
    return restinio::request_accepted();
  }
  pool->Post([this, req = std::move(req), start] { Handle(req, start); });
  return restinio::request_accepted();
}

void Server::Impl::Handle(const RequestHandle& req, std::chrono::steady_clock::time_point start) {
  const auto& header = req->header();
  std::string peer = PeerAddress(req->remote_endpoint());
  std::optional<Request> request;
  Response resp;
  // Last-resort guard: anything that escapes the middlewares below is HTTP 500, empty body.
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
                                  .peer_address = peer,
                                  .validator = &validator});
    resp = Dispatch(router, *auth, *request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: fault while handling %s %s: %s\n", header.method().c_str(),
                 header.request_target().c_str(), e.what());
    resp = EmptyResponse(500);
    request.reset();
  } catch (...) {
    std::fprintf(stderr, "http: unknown fault while handling %s %s\n", header.method().c_str(),
                 header.request_target().c_str());
    resp = EmptyResponse(500);
    request.reset();
  }
  const int status = resp.status;
  // An answer to HEAD has no body.
  if (header.method() == restinio::http_method_head()) resp.body.clear();
  Send(req, resp);
  try {
    if (request) LogRequest(status, *request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: request log failed: %s\n", e.what());
  }
  WriteAccessLine(status, start, peer, header.method().c_str(), header.request_target());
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
    out.set_body(std::move(resp.body));
    out.done();
  } catch (const std::exception& e) {
    // The connection went away under the handler; nothing to answer.
    std::fprintf(stderr, "http: answer not sent: %s\n", e.what());
  }
}

void Server::Impl::WriteAccessLine(int status, std::chrono::steady_clock::time_point start,
                                   std::string_view client, std::string_view method,
                                   std::string_view uri) {
  try {
    const auto latency = std::chrono::steady_clock::now() - start;
    (void)access_log->Write(
        AccessLine(std::chrono::system_clock::now(), status, latency, client, method, uri));
  } catch (const std::exception&) {
    // The access line is best effort.
  }
}

Server::Server(ServerDeps deps, ServerOptions options)
    : impl_(std::make_unique<Impl>(deps, std::move(options))) {}

Server::~Server() = default;

Router& Server::Routes() { return impl_->router; }
Validator& Server::Validations() { return impl_->validator; }
Status Server::Listen(uint16_t port) { return impl_->Listen(port); }
Status Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }
uint16_t Server::Port() const { return impl_->port.load(); }

void RegisterCoreRoutes(Router& router) {
  router.Group("/v1").Add(Method::kGet, "/ping", Auth::kNone, Ping);
}

Response Ping(Request&) { return Success("pong success"); }

}  // namespace keelbox::http
