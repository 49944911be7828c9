// The fake storage daemon as a program, for the demo and the benchmark:
//
//   fake_storage_daemon [--port N] [--peer-id ID] [--tessel ORDER=ID]... [--objects SPACE=N]...
//
// --port 0 (the default) takes a free port. Once serving it prints
// "listening on 127.0.0.1:PORT" on standard output. --objects puts N objects into the space
// whose id the object service's requests carry (a bucket's tessel_id). Calls are counted, not
// recorded. SIGTERM or SIGINT stops it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "fakes/fake_storage_daemon.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "fake_storage_daemon: %s\nusage: fake_storage_daemon [--port N] [--peer-id ID] "
               "[--tessel ORDER=ID]... [--objects SPACE=N]...\n",
               why);
  return 2;
}

bool SplitPair(std::string_view arg, std::string& key, std::string& value) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  key = std::string(arg.substr(0, eq));
  value = std::string(arg.substr(eq + 1));
  return true;
}

bool ParseCount(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stoul(text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using keelbox::fakes::FakeStorageDaemon;
  FakeStorageDaemon::Options options;
  options.record = false;
  std::string peer_id = "12D3KooWFakeStorageDaemonPeer";
  std::vector<std::pair<std::string, std::string>> tessel_ids;
  std::vector<std::pair<std::string, size_t>> objects;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("every option takes a value");
    const std::string value = argv[++i];
    std::string key;
    std::string rest;
    if (arg == "--port") {
      size_t port = 0;
      if (!ParseCount(value, port) || port > 65535) return Usage("--port takes 0..65535");
      options.port = static_cast<int>(port);
    } else if (arg == "--peer-id") {
      peer_id = value;
    } else if (arg == "--tessel") {
      if (!SplitPair(value, key, rest)) return Usage("--tessel takes ORDER=ID");
      tessel_ids.emplace_back(key, rest);
    } else if (arg == "--objects") {
      size_t n = 0;
      if (!SplitPair(value, key, rest) || !ParseCount(rest, n)) {
        return Usage("--objects takes SPACE=N");
      }
      objects.emplace_back(key, n);
    } else {
      return Usage("unknown option");
    }
  }

  // The server's threads inherit the blocked signals; this thread takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    FakeStorageDaemon daemon(options);
    daemon.SetPeerId(peer_id);
    for (const auto& [order, id] : tessel_ids) daemon.SetTesselId(order, id);
    for (const auto& [space, n] : objects) daemon.AddObjects(space, n);
    std::printf("listening on %s\n", daemon.address().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_storage_daemon: %s\n", e.what());
    return 1;
  }
  return 0;
}
