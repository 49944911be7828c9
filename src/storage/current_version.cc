/*
 * Reads the version file through the path resolver and logs the outcome; an unreadable file and a
 * blank one both give an empty text.
 */
#include "storage/current_version.h"

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace keelbox::storage {

namespace {
constexpr const char* kVersionFile = "/opt/.version";
}  // namespace

std::string GetCurrentVersion(const core::Paths& paths) {
  auto text = core::ReadFile(paths.Resolve(kVersionFile));
  if (!text) {
    log::Info("Error reading version file:", text.error().message);
    return "";
  }
  std::string version(core::text::TrimSpace(*text));
  log::Info("Version:", version);
  return version;
}

}  // namespace keelbox::storage
