/*
 * Relays TCP connections from a loopback port to a target server and can cut them all at once.
 * Listen starts an acceptor thread, which connects to the target for each client and gives the two
 * sockets a Pump thread of their own. Close stops the acceptor first, then shuts down and joins
 * each pump. The port number stays in Impl, so a later Listen binds the same one.
 */
#include "fakes/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace keelbox::fakes {
namespace {

// Copies what arrives on either socket to the other until one of them ends.
void Pump(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = fds[i].fd;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
      // send may take only part of the data: with n = 1000 and 600 taken, the next round sends 400
      // from buf + 600. MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE,
      // which by default ends the process.
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t k = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (k <= 0) {
          ended = true;
          break;
        }
        sent += k;
      }
    }
    if (ended) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace

struct TcpRelay::Impl {
  struct Connection {
    int client = -1;
    int server = -1;
    std::thread pump;
  };

  std::string host;
  uint16_t target_port = 0;
  uint16_t port = 0;
  int listener = -1;
  int wake = -1;
  std::thread acceptor;
  std::mutex mu;  // connections
  std::list<Connection> connections;

  int ConnectToTarget() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target_port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a client still waiting is not accepted once Close has
      // signalled.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ConnectToTarget();
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu);
      Connection& c = connections.emplace_back();
      c.client = client;
      c.server = server;
      c.pump = std::thread(Pump, client, server);
    }
  }

  void Listen() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections that were cut can linger in TIME_WAIT on this port; without SO_REUSEADDR they
    // could make the bind of the next Listen fail.
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port is 0 the first time, so the system picks a free one. getsockname reads it back below,
    // and later calls ask for that number again.
    addr.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
      ::close(listener);
      // Leaves the relay in its closed state, so Close does nothing and Up can try again.
      listener = -1;
      throw std::runtime_error("tcp relay: cannot listen on port " + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    wake = ::eventfd(0, EFD_CLOEXEC);
    acceptor = std::thread([this] { Accept(); });
  }

  void Close() {
    if (listener < 0) return;
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
    // Once the acceptor is joined nothing adds to connections, so the list taken below is
    // complete.
    acceptor.join();
    ::close(listener);
    ::close(wake);
    listener = -1;
    wake = -1;
    std::list<Connection> cut;
    {
      std::lock_guard lock(mu);
      cut.swap(connections);
    }
    // The shutdowns wake a pump blocked in poll or send. The descriptors are closed only after the
    // join, so no pump can touch a number the system has already given to another socket.
    for (Connection& c : cut) {
      ::shutdown(c.client, SHUT_RDWR);
      ::shutdown(c.server, SHUT_RDWR);
      c.pump.join();
      ::close(c.client);
      ::close(c.server);
    }
  }
};

TcpRelay::TcpRelay(std::string host, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->target_port = port;
  impl_->Listen();
}

TcpRelay::~TcpRelay() { impl_->Close(); }

uint16_t TcpRelay::port() const { return impl_->port; }

void TcpRelay::Down() { impl_->Close(); }

void TcpRelay::Up() {
  if (impl_->listener < 0) impl_->Listen();
}

}  // namespace keelbox::fakes
