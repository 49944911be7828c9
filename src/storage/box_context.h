#pragma once

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/settings.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::storage {

// The box and the outside services that the installer and service operations act through.
// Every path they touch, also inside a command text, goes through `paths`.
struct BoxContext {
  const core::Paths& paths;
  const proto::ZConfig& zconfig;
  const core::EnvSettings& env;  // package-information and template server addresses
  core::CommandRunner& runner;
  core::Clock& clock;  // fixed waits and retry pauses (scaled)
  core::HttpClient& http;
};

}  // namespace keelbox::storage
