/*
 * Makes a uniquely named directory on construction, resolves paths and writes files below it, and
 * deletes the whole tree on destruction.
 */
#include "fakes/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace keelbox::fakes {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view name) {
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  // A test may have taken the owner's rights away to provoke a failure.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::operator/(std::string_view rel) const {
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // An absolute right side would replace the left one: /tmp/x joined with /etc/a gives /etc/a,
  // hence the stripping above.
  return fs::path(path_) / rel;
}

void TempDir::Write(std::string_view rel, std::string_view text) const {
  const fs::path p = *this / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace keelbox::fakes
