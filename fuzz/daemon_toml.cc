// The TOML files of the pin service and CBS: a file's text through the readers the daemon uses
// (daemon_conf::ParseToml, ParseCbsToml), and records built from the input through the
// renderers, which must read back with the same values.

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"
#include "daemon_conf/toml_files.h"
#include "fuzz_support.h"

namespace keelbox::fuzz {
namespace {

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = core::Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void FuzzOne(std::string_view text) {
  const bool toml = daemon_conf::ParseToml(text).has_value();
  auto previous = daemon_conf::ParseCbsToml(text);
  KEELBOX_FUZZ_CHECK(toml || !previous, "a CBS file read from a text that is not TOML");

  // The input split at its first newline: the device id and the access token of a CBS file.
  const size_t nl = text.find('\n');
  daemon_conf::CbsTomlFile cbs;
  cbs.bins = 4;
  cbs.device_id = std::string(text.substr(0, nl));
  cbs.access_token = nl == std::string_view::npos ? "" : std::string(text.substr(nl + 1));
  cbs.bucket_path = {cbs.device_id, "mybucket"};
  cbs.zone = cbs.access_token;
  auto rendered = daemon_conf::RenderCbsToml(cbs);
  const bool utf8 = IsUtf8(text);
  KEELBOX_FUZZ_CHECK(rendered.has_value() == utf8, "rendering refuses valid text or takes invalid",
                     text);
  if (rendered) {
    auto back = daemon_conf::ParseCbsToml(*rendered);
    KEELBOX_FUZZ_CHECK(back.has_value(), "a rendered CBS file does not read back", *rendered,
                       back ? "" : back.error().message);
    KEELBOX_FUZZ_CHECK(back->device_id == cbs.device_id && back->access_token == cbs.access_token,
                       "a rendered CBS file reads back other values", *rendered);
  }

  daemon_conf::PinSerTomlFile pin;
  pin.device_id = cbs.device_id;
  pin.owner_id = cbs.access_token;
  pin.timeout = static_cast<int64_t>(text.size());
  if (auto pin_text = daemon_conf::RenderPinSerToml(pin)) {
    auto st = daemon_conf::ParseToml(*pin_text);
    KEELBOX_FUZZ_CHECK(st.has_value(), "a rendered pin service file is not TOML", *pin_text,
                       st ? "" : st.error().message);
  }
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
