/*
 * Serves HTTP/1.1 on a loopback port with one accepting thread and one thread per connection. A
 * connection thread reads a request, stores a copy for the test to inspect, asks the handler for a
 * reply and sends it, then repeats on the same connection until either side closes. The mutex
 * guards the stored requests and the connection list. Stop depends on its order: it ends the
 * accepting thread first so that no connection can be added, then unblocks and joins the
 * connection threads, and closes the descriptors last.
 */
#include "fakes/http_fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace keelbox::fakes {
namespace {

// Compares without regard to case, as HTTP header names require; it also serves for the values
// "chunked" and "close". The sizes must match first, because strncasecmp looks at a.size()
// characters only.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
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

// Reads from the socket into `buf` until it holds at least `want` bytes; false on end or error.
bool ReadAtLeast(int fd, std::string& buf, size_t want) {
  // One recv may bring more than `want` bytes. The surplus stays in `buf` and belongs to whatever
  // is read next, possibly the next request.
  char chunk[8192];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buf` contains `marker`; returns its position or npos on end or error.
size_t ReadUntil(int fd, std::string& buf, std::string_view marker, size_t from = 0) {
  char chunk[8192];
  for (;;) {
    // The buffer is searched before the socket is read, so data that came along with an earlier
    // read is used without blocking.
    size_t pos = buf.find(marker, from);
    if (pos != std::string::npos) return pos;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string::npos;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process. A partial send is continued from the first unsent byte.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads a chunked body that starts at buf[0]; consumes it (and the trailer) from `buf`.
bool ReadChunked(int fd, std::string& buf, std::string& body) {
  for (;;) {
    size_t eol = ReadUntil(fd, buf, "\r\n");
    if (eol == std::string::npos) return false;
    // The size is hexadecimal and parsing stops at the first other character, so a chunk extension
    // is ignored: "1a;x=1" means 26 bytes.
    const size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
    buf.erase(0, eol + 2);
    if (size == 0) {
      // Trailer lines end with an empty line.
      for (;;) {
        size_t end = ReadUntil(fd, buf, "\r\n");
        if (end == std::string::npos) return false;
        buf.erase(0, end + 2);
        // A line end at position 0 is the empty line that closes the trailer. With no trailer
        // fields this is true on the first pass.
        if (end == 0) return true;
      }
    }
    // The two extra bytes are the line end after the data. For "5\r\nhello\r\n" it waits for 7
    // bytes, appends 5 to the body and drops 7 from the buffer.
    if (!ReadAtLeast(fd, buf, size + 2)) return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

}  // namespace

// Without a '?' find gives npos and substr keeps the whole target.
std::string HttpFakeServer::Request::Path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpFakeServer::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins when a header is repeated.
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

HttpFakeServer::HttpFakeServer(Handler handler, int port) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname overwrites `addr` with the bound address, so port 0 ends up as the port the system
  // chose.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    // Copied before close, which may change errno.
    const std::string err = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("fake server set-up: " + err);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpFakeServer::~HttpFakeServer() { Stop(); }

std::string HttpFakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpFakeServer::Request> HttpFakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpFakeServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void HttpFakeServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  char b = 1;
  // The accepting thread polls without a timeout; this byte is what wakes it.
  ssize_t w = ::write(wake_pipe_[1], &b, 1);
  (void)w;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::pair<int, std::thread>> conns;
  {
    // The list is taken out under the lock but joined without it, because a connection thread
    // needs mu_ to store its request and would otherwise deadlock with the join.
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // Shutdown makes a blocked recv return. The descriptor is closed only after its thread is
  // joined, so its number cannot be reused while that thread still holds it.
  for (auto& [fd, thread] : conns) ::shutdown(fd, SHUT_RDWR);
  for (auto& [fd, thread] : conns) {
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void HttpFakeServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) || stopping_.load()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int n = ++connections_;
    // Held until the thread is stored in its slot. Entries of finished connections stay in the
    // list until Stop joins them.
    std::lock_guard lock(mu_);
    auto& slot = conns_.emplace_back(fd, std::thread());
    slot.second = std::thread([this, fd, n] { Serve(fd, n); });
  }
}

void HttpFakeServer::Serve(int fd, int connection) {
  std::string buf;
  while (!stopping_.load()) {
    const size_t head_end = ReadUntil(fd, buf, "\r\n\r\n");
    if (head_end == std::string::npos) break;
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);

    Request req;
    req.connection = connection;
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line(head.data() + start,
                            (line_end == std::string::npos ? head.size() : line_end) - start);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
    }

    // Chunked coding takes precedence over Content-Length; with neither header the body is empty.
    const auto te = req.Header("Transfer-Encoding");
    if (te && SameName(*te, "chunked")) {
      if (!ReadChunked(fd, buf, req.body)) break;
    } else if (const auto cl = req.Header("Content-Length")) {
      const size_t n = std::strtoul(cl->c_str(), nullptr, 10);
      if (!ReadAtLeast(fd, buf, n)) break;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }

    {
      // Stored before the handler runs, so a client that has its reply can count on finding the
      // request. The lock ends before the handler is called, which lets the handler use requests()
      // itself.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_ ? handler_(req) : Reply{};
    // Sleeps in 5 ms steps so that Stop can interrupt a long delay; 12 ms takes three steps, about
    // 15 ms.
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stopping_.load();
         waited += std::chrono::milliseconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stopping_.load()) break;

    const auto conn_header = req.Header("Connection");
    const bool close = reply.close || (conn_header && SameName(*conn_header, "close"));
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD reply keeps the Content-Length of the body but leaves the body out, or the client
    // would read it as the start of the next reply.
    if (req.method != "HEAD") out += reply.body;
    if (!SendAll(fd, out) || close) break;
  }
  // The descriptor is closed by Stop after this thread is joined; the peer sees the end now.
  ::shutdown(fd, SHUT_RDWR);
}

// Binding to port 0 makes the system pick a free port. It is released before returning, so a
// connection to it is normally refused, but nothing reserves it for the caller.
int UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace keelbox::fakes
