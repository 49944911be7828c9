#pragma once

#include <string>
#include <string_view>

namespace keelbox::core {

// Maps every absolute path the daemon touches under a root prefix (KEELBOX_ROOT). With the
// root "/" a path is returned unchanged, which is the behaviour on a real appliance.
class Paths {
 public:
  explicit Paths(std::string root = "/");

  // Absolute paths are placed under the root; relative paths are returned unchanged.
  std::string Resolve(std::string_view path) const;
  const std::string& Root() const { return root_; }
  bool IsSandboxed() const { return !root_.empty(); }

  static Paths FromEnv();

 private:
  std::string root_;  // without a trailing "/"; empty for "/"
};

// Joins two paths with "/" and cleans doubled separators, "." and ".." elements.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);

}  // namespace keelbox::core
