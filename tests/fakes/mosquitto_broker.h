#pragma once

// A private mosquitto broker on a free loopback port, run as a child process for one test; it
// can be stopped and started again on the same port (a broker restart). Needs the mosquitto
// program on PATH or in /usr/sbin. Given a certificate it serves TLS only.
//
//   fakes::MosquittoBroker broker;                 // started, accepting connections
//   broker.Uri();                                   // "tcp://127.0.0.1:41234"
//   broker.Stop(); broker.Start();                  // a restart
//   fakes::MosquittoBroker tls(fakes::MakeSelfSignedCert());   // Uri() "ssl://127.0.0.1:41235"

#include <sys/types.h>

#include <string>

#include "fakes/temp_dir.h"
#include "fakes/tls_identity.h"

namespace keelbox::fakes {

class MosquittoBroker {
 public:
  // Starts the broker; throws when it does not accept connections within 10 seconds.
  MosquittoBroker();
  explicit MosquittoBroker(const TlsIdentity& tls);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  void Start();
  void Stop();

  int port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string Uri() const {
    return (tls_ ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_);
  }

 private:
  TempDir dir_{"keelbox-mosquitto"};
  int port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
};

}  // namespace keelbox::fakes
