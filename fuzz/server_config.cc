// The server configuration decoder (core::MapServerConfig, the YAML of
// "application.<ENV>.yml"). Mapping is total: whatever maps keeps its value, the first fault is
// returned, nothing else may happen.

#include <cstdint>
#include <string>

#include "core/config.h"
#include "fuzz_support.h"

namespace keelbox::fuzz {
namespace {

void FuzzOne(std::string_view text) {
  core::ServerConfig out;
  (void)core::MapServerConfig(std::string(text), out);
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
