/*
 * Checks a version text by plain ASCII ranges, independent of the locale.
 */
#include "appliance/version_rule.h"

namespace keelbox::appliance {

namespace {

constexpr size_t kMaxVersionLength = 64;

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool IsValidVersion(std::string_view version) {
  // The emptiness test must come before front(). The first-character test also refuses "-rf",
  // which a command could read as options.
  if (version.empty() || version.size() > kMaxVersionLength || !IsAlnum(version.front())) {
    return false;
  }
  for (char c : version) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace keelbox::appliance
