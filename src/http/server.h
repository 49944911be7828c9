#pragma once

// The HTTP server of the local API.
//
//   http::Server server({*zconfig, env, *db, tokens, clock});
//   http::RegisterCoreRoutes(server.Routes());      // and every route group's own routes
//   if (auto st = server.Listen(port); !st) ...     // "listen tcp :8080: bind: address ..."
//   std::thread t([&] { if (auto st = server.Serve(); !st) ... });
//   ...
//   server.Stop();                                  // from any thread; Serve returns
//
// Threads: `io_threads` threads accept connections, read and parse requests and write answers.
// Each IO thread has its own IO context and its own listening socket on the port (SO_REUSEPORT;
// the kernel spreads connections over them), so a connection stays on one thread and the
// threads never wake each other. Listen first makes sure that nothing else holds the port.
// Each route says at registration where its handler runs (Runs in router.h): handlers that may
// block (commands, remote calls, password hashing, archives; database statements too when the
// database is a server) are handed to a pool of `workers` threads and complete the answer from
// there, so that they never hold up other connections; the rest (ping, token checks, SQLite
// reads and short writes, unknown paths) run on the IO thread that parsed the request, which
// spares two thread wake-ups per request. A statement on an IO thread waits at most
// kIoThreadLockWait for a lock on the SQLite file (another program's transaction) and then
// fails, so that such a lock costs the thread's other connections no more than that.
//
// Middlewares, outermost first, for every request including unknown paths:
//   1. access line on standard output and a last-resort guard (HTTP 500, empty body);
//   2. CORS headers on every answer; OPTIONS ends here with 200 and an empty body;
//   3. request log: Info "Middleware for this request" with the field "http" (the body slot is
//      always empty: bodies carry passwords and tokens; the URI is cut to 256 bytes);
//   4. fault guard: an exception from an authentication check or a handler answers Fail with
//      the exception's text;
// then the route's authentication check (Auth) and its handler. Unknown paths and methods get
// a plain 404. The access line and the request log line go through the logger's writer thread.
//
// Limits against floods (ServerOptions): bodies up to 64 KiB, chunked ones in at most
// kMaxBodyChunks chunks (each chunk costs the parser a record, so a body of 1-byte chunks must
// not cost sixteen times its size); a request must arrive whole within read_timeout of the
// connect or of the previous answer; at most max_connections_per_peer connections per peer
// address (per /64 network for IPv6), so that one host cannot take every connection; at most
// max_connections in all. A connection past either limit is closed as soon as it is accepted.
//
// Descriptors: the listening sockets are made close-on-exec as soon as they are bound. The
// connections asio accepts are not (RESTinio hands out no socket between the accept and its
// use); the command runner closes every descriptor above 2 in its children, which covers them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/validator.h"

namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::core {
class Clock;
struct EnvSettings;
class Writer;
}  // namespace keelbox::core
namespace keelbox::db {
class Db;
}
namespace keelbox::security {
class Tokens;
}

namespace keelbox::http {

class Authenticator;

// What the middlewares read; every reference must outlive the server.
struct ServerDeps {
  const proto::ZConfig& zconfig;  // deploy.mode
  const core::EnvSettings& env;   // trusted_internal
  db::Db& db;
  const security::Tokens& tokens;
  core::Clock& clock;  // time and latency of the access lines
};

// The longest an IO thread's statement waits for a lock on the SQLite file.
inline constexpr std::chrono::milliseconds kIoThreadLockWait{500};

// A chunked body in more chunks than this is refused like an oversized one.
inline constexpr size_t kMaxBodyChunks = 1024;

struct ServerOptions {
  // Two IO threads keep both cores busy under load; they never block, so more would only
  // contend.
  size_t io_threads = 2;
  // Handlers that may block wait seconds on commands, remote calls or the database; sixteen
  // lets that many slow requests run at once.
  size_t workers = 16;
  // Whether database statements may block (the database is a server, MySQL): then routes of
  // Runs::kDatabase, and routes whose authentication check reads the database, run on the
  // worker pool.
  bool database_blocks = false;
  // Connections beyond this are closed at once. Each may hold a body of up to max_body_bytes,
  // so this also bounds the memory of requests in flight.
  size_t max_connections = 256;
  // Connections from one peer address (one /64 network for IPv6) beyond this are closed at
  // once, so that one host cannot keep the others out.
  size_t max_connections_per_peer = 64;
  // Largest request body (JSON bodies are small); a bigger one closes the connection without
  // reading the body. Chunked bodies are bounded the same way, and by kMaxBodyChunks.
  size_t max_body_bytes = 64 << 10;
  // Largest request target and header field; more header fields than max_header_fields, or a
  // longer target or field, closes the connection.
  size_t max_url_bytes = 16 << 10;
  size_t max_header_bytes = 16 << 10;
  size_t max_header_fields = 100;
  // The time for the next request on a connection to arrive whole (request line, headers and
  // body), counted from the end of the previous answer or from the connect: the header time
  // limit, the idle (keep-alive) time-out and the read time-out in one. Past it the connection
  // is closed, so a connection that sends nothing, or its headers a byte at a time, is gone
  // within it.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(5);
  // The time for one write of an answer to complete.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // The time for a body streamed from a file to be sent whole.
  std::chrono::steady_clock::duration file_write_timeout = std::chrono::minutes(10);
  // The time a handler may take before the connection is closed under it. Handlers answer
  // quickly and hand long work to the loops; this only frees connections of stuck handlers.
  std::chrono::steady_clock::duration handler_timeout = std::chrono::minutes(10);
  // Where the access lines go; null: standard output through the process-wide logger, in order
  // with its console lines.
  std::shared_ptr<core::Writer> access_log{};
};

class Server {
 public:
  explicit Server(ServerDeps deps, ServerOptions options = {});
  ~Server();  // Stop(); the thread in Serve must have returned
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table; complete it before Listen.
  Router& Routes();
  // The named field rules of request binding; "myEmail", "date", "dateTime" and "checkName"
  // are registered from the start.
  Validator& Validations();
  // The token checks of the routes, for handlers that look at a token without requiring one.
  const Authenticator& Authentication() const;

  // Binds all interfaces at `port` (IPv6 and IPv4 where the system has IPv6; 0 lets the system
  // choose, see Port). A busy port, a bad route table or a bad trusted-internal list comes back
  // as an error, e.g. "listen tcp :8080: bind: address already in use".
  Status Listen(uint16_t port);
  // Serves until Stop; blocks the calling thread, which becomes one of the IO threads.
  Status Serve();
  // Closes the listener and every connection and makes Serve return. Any thread, any time;
  // idempotent.
  void Stop();
  // The bound port once Listen has succeeded; 0 before.
  uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET /v1/ping.
void RegisterCoreRoutes(Router& router);
// Success "pong success".
Response Ping(Request& req);

}  // namespace keelbox::http
