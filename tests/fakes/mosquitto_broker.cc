/*
 * Runs mosquitto as a child process with a configuration written into a temporary directory. Both
 * constructors pick a port, write the files and then call Start, which forks and polls the port
 * until a connection succeeds. Stop ends and reaps the child but leaves the port number and the
 * files in place, so a later Start brings the broker back at the same address.
 */
#include "fakes/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "fakes/http_fake_server.h"

namespace keelbox::fakes {

namespace {

// A completed TCP connect is the whole test. No MQTT or TLS is spoken, so it works for both kinds
// of broker.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

std::string Conf(int port) {
  return "listener " + std::to_string(port) +
         " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n";
}

}  // namespace

MosquittoBroker::MosquittoBroker() : port_(UnusedLoopbackPort()) {
  dir_.Write("mosquitto.conf", Conf(port_));
  Start();
}

MosquittoBroker::MosquittoBroker(const TlsIdentity& tls) : port_(UnusedLoopbackPort()), tls_(true) {
  dir_.Write("cert.pem", tls.cert_pem);
  dir_.Write("key.pem", tls.key_pem);
  // Run as root, mosquitto drops to its own user before it reads the key; keep ours instead.
  const passwd* self = ::getpwuid(::geteuid());
  dir_.Write("mosquitto.conf", Conf(port_) + "certfile " + (dir_ / "cert.pem").string() +
                                   "\nkeyfile " + (dir_ / "key.pem").string() + "\nuser " +
                                   (self != nullptr ? self->pw_name : "root") + "\n");
  Start();
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

void MosquittoBroker::Start() {
  if (pid_ > 0) return;
  // Built before the fork, so the child has nothing to allocate ahead of exec.
  const std::string conf = (dir_ / "mosquitto.conf").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    const char* const argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    ::execvp("mosquitto", const_cast<char* const*>(argv));
    ::execv("/usr/sbin/mosquitto", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  // When no mosquitto can be executed, the child exits with 127 and this wait runs out its 10
  // seconds before throwing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port_)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("mosquitto did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MosquittoBroker::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Marks the broker as stopped: a second Stop returns early and Start forks again.
  pid_ = -1;
}

}  // namespace keelbox::fakes
