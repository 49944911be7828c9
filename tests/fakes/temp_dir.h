#pragma once

// A fresh directory under the system temp dir, removed with everything in it at the end.
//
//   fakes::TempDir dir("keelbox-conf");          // /tmp/keelbox-conf-Ab12Cd
//   dir.Write("/etc/keelbox/order_id", "crest");  // parents are created
//   core::Paths paths(dir.path());

#include <filesystem>
#include <string>
#include <string_view>

namespace keelbox::fakes {

class TempDir {
 public:
  // Throws when no directory can be made (the test cannot run without one).
  explicit TempDir(std::string_view name = "keelbox-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the directory; a leading "/" is allowed.
  std::filesystem::path operator/(std::string_view rel) const;
  // Writes `text` to `rel` below the directory, making its parents.
  void Write(std::string_view rel, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace keelbox::fakes
