#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace keelbox::fakes {

// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound calls. It listens on a free port,
// serves each connection on its own thread with keep-alive, hands every request to the handler
// and records it. Bodies are read by Content-Length or chunked transfer coding.
class HttpFakeServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string target;  // path and query, as sent
    Headers headers;
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // The path without the query.
    std::string Path() const;
    // The first value of a header, by case-insensitive name.
    std::optional<std::string> Header(std::string_view name) const;
  };

  struct Reply {
    int status = 200;
    std::string body{};
    Headers headers{};  // Content-Length is added
    // Waited before the answer is sent (for time-limit tests).
    std::chrono::milliseconds delay{0};
    // Close the connection after this answer.
    bool close = false;
  };

  using Handler = std::function<Reply(const Request&)>;

  // Starts listening at once (on `port`; 0 takes a free one); the handler runs on the
  // connection threads. A port that cannot be bound throws std::runtime_error.
  explicit HttpFakeServer(Handler handler, int port = 0);
  ~HttpFakeServer();
  HttpFakeServer(const HttpFakeServer&) = delete;
  HttpFakeServer& operator=(const HttpFakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  std::vector<Request> requests() const;
  size_t request_count() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

  // Stops accepting, closes every connection and joins the threads. Called by the destructor.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::list<std::pair<int, std::thread>> conns_;  // open socket and its thread
  std::thread acceptor_;
};

// A loopback port that nothing listens on (bound once, then released), for refused connections.
int UnusedLoopbackPort();

}  // namespace keelbox::fakes
