// The fake cloud as a program of its own, for the demo appliance:
//
//   fake_cloud --port 8090
//
// prints "listening on 127.0.0.1:PORT" once it serves, answers every request as FakeCloud does
// (a bind gets an order number) and stops cleanly on SIGTERM or SIGINT. The signing secrets are
// read from KEELBOX_USER_TOKEN_KEY, KEELBOX_PLATFORM_SIGN_TOKEN and KEELBOX_POOL_SIGN_TOKEN, as
// the daemon reads them;
// every request is listed on standard output as it arrives, one line each.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fakes/fake_cloud.h"

namespace {

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int Usage() {
  std::fprintf(stderr, "usage: fake_cloud [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return Usage();
      port = static_cast<int>(value);
    } else {
      return Usage();
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    keelbox::fakes::FakeCloud cloud(
        {.user_token_key = EnvOr("KEELBOX_USER_TOKEN_KEY"),
         .platform_sign_token = EnvOr("KEELBOX_PLATFORM_SIGN_TOKEN"),
         .pool_sign_token = EnvOr("KEELBOX_POOL_SIGN_TOKEN"),
         .port = port,
         .on_call = [](const keelbox::fakes::FakeCloud::Call& c) {
           std::printf("%s %s%s\n", c.request.method.c_str(), c.request.target.c_str(),
                       c.signed_request && !c.signature_ok ? " (bad signature)" : "");
           std::fflush(stdout);
         }});
    std::printf("listening on 127.0.0.1:%d\n", cloud.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    cloud.Stop();
    std::printf("fake cloud stopped\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
