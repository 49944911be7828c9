#include "storage/current_version.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace keelbox::storage {

namespace {
constexpr const char* kVersionFile = "/opt/.version";

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}
}  // namespace

std::string GetCurrentVersion(const core::Paths& paths) {
  const std::string path = paths.Resolve(kVersionFile);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    log::Info("Error reading version file:", "open " + path + ": " + std::strerror(errno));
    return "";
  }
  std::string version = Trim(ss.str());
  log::Info("Version:", version);
  return version;
}

}  // namespace keelbox::storage
