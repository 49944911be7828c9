// The device configuration decoder (core::ParseCfgConfigText, the JSON of
// "/opt/keelbox/app/config/config.json" onto proto::ZConfig). A decoded configuration, written
// again with the JSON mapping, decodes to the same message.

#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <string>

#include "core/config.h"
#include "fuzz_support.h"
#include "zconfig.pb.h"

namespace keelbox::fuzz {
namespace {

void FuzzOne(std::string_view text) {
  auto cfg = core::ParseCfgConfigText(std::string(text));
  if (!cfg) return;
  (void)core::IsTestMode(**cfg);

  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = false;
  const auto printed = google::protobuf::util::MessageToJsonString(**cfg, &json, options);
  KEELBOX_FUZZ_CHECK(printed.ok(), "a decoded configuration cannot be written", text);
  auto again = core::ParseCfgConfigText(json);
  KEELBOX_FUZZ_CHECK(again.has_value(), "a written configuration does not decode", json,
                     again ? "" : again.error().message);
  KEELBOX_FUZZ_CHECK((*again)->SerializeAsString() == (*cfg)->SerializeAsString(),
                     "a configuration changes on the way through its JSON", text, json);
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
