#pragma once

// A TCP relay on a loopback port in front of a real server, which a test can take down and bring
// back on the same port: an outage of the server as its clients see it (connections cut, new
// ones refused), without touching the server that other tests share.
//
//   fakes::TcpRelay relay("127.0.0.1", redis_port);
//   address.port = relay.port();
//   relay.Down();  // every relayed connection is cut; connecting is refused
//   relay.Up();    // connections are relayed again

#include <cstdint>
#include <memory>
#include <string>

namespace keelbox::fakes {

class TcpRelay {
 public:
  // Listens on a free loopback port and relays each connection to `host`:`port`. Throws when
  // it cannot listen.
  TcpRelay(std::string host, uint16_t port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const;
  // Closes the listener and cuts every relayed connection; returns once they are gone.
  void Down();
  // Listens on the same port again. Throws when the port cannot be had back.
  void Up();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelbox::fakes
