#pragma once

// The daemon's seams to the machine it runs on, in one bundle: the App owns one and hands it
// to every subsystem, which takes the Platform plus what is its own (database, device
// configuration, ...). Production runs on SystemPlatform; a test builds a Platform over a
// temp-dir Paths, a ManualClock, a scripted CommandRunner and a FixedNetInterfaces:
//
//   core::Platform platform{paths, clock, runner, net, http, env};
//   app::App app(platform);

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/http_client.h"
#include "core/net_interfaces.h"
#include "core/paths.h"
#include "core/settings.h"

namespace keelbox::core {

// Held by reference: every part must outlive the Platform and everything that copied it.
// The parts are safe for use from every thread.
struct Platform {
  const Paths& paths;        // every absolute path, also inside a command text
  Clock& clock;              // times, fixed waits, loop periods (scaled)
  CommandRunner& runner;     // every command the daemon runs
  const NetInterfaces& net;  // the host's network interfaces
  HttpClient& http;          // outbound HTTP
  const EnvSettings& env;    // secrets, outside services, ENV
};

// The real parts of a production run and the Platform over them.
class SystemPlatform {
 public:
  SystemPlatform(Paths paths, double time_scale, EnvSettings env);
  SystemPlatform(const SystemPlatform&) = delete;
  SystemPlatform& operator=(const SystemPlatform&) = delete;

  const Platform& platform() const { return platform_; }

 private:
  Paths paths_;
  SystemClock clock_;
  EnvSettings env_;
  ProcessRunner runner_{clock_};
  CurlHttpClient http_;
  SystemNetInterfaces net_;
  Platform platform_{paths_, clock_, runner_, net_, http_, env_};
};

}  // namespace keelbox::core
