/*
 * Places absolute paths under a root and cleans paths by their text alone, without asking the file
 * system, so symbolic links are not resolved. The constructor, Resolve and JoinPath share
 * CleanPath for this.
 */
#include "core/paths.h"

#include <cstdlib>
#include <vector>

namespace keelbox::core {

Paths::Paths(std::string root) {
  std::string cleaned = root.empty() ? "/" : CleanPath(root);
  // "/" is stored as empty, which Resolve takes as the sign to change nothing.
  root_ = cleaned == "/" ? std::string() : cleaned;
}

std::string Paths::Resolve(std::string_view path) const {
  if (path.empty() || path.front() != '/' || root_.empty()) return std::string(path);
  // Cleaning comes first: with root "/tmp/r", "/../etc" becomes "/tmp/r/etc".
  return root_ + CleanPath(path);
}

Paths Paths::FromEnv() {
  const char* v = std::getenv("KEELBOX_ROOT");
  return Paths(v == nullptr ? "/" : v);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." removes the part before it; with none left it stays in a relative path ("a/../../b"
      // gives "../b") and vanishes in a rooted one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace keelbox::core
