/*
 * Checks path handling on strings alone: placing absolute paths under a root and joining two
 * parts.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace keelbox::core {
namespace {

TEST(PathsTest, ResolvesAbsolutePathsUnderTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/opt/.version", "/opt/.version"},
      {"", "/opt/.version", "/opt/.version"},
      {"/tmp/sb", "/opt/.version", "/tmp/sb/opt/.version"},
      {"/tmp/sb/", "/opt//keelbox/./app", "/tmp/sb/opt/keelbox/app"},
      {"/tmp/sb", "/../etc/passwd", "/tmp/sb/etc/passwd"},
      {"/tmp/sb", "relative/file", "relative/file"},
  };
  // An empty root acts like "/". A leading ".." is absorbed before the root is added, so it cannot
  // climb out, and relative paths come back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(Paths(c.root).Resolve(c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(PathsTest, JoinCleansSeparators) {
  EXPECT_EQ(JoinPath("/opt/keelbox/app/config/", "application.local.yml"),
            "/opt/keelbox/app/config/application.local.yml");
  EXPECT_EQ(JoinPath("conf//", "/x.yml"), "conf/x.yml");
  // An empty first part adds no leading slash.
  EXPECT_EQ(JoinPath("", "a.yml"), "a.yml");
}

}  // namespace
}  // namespace keelbox::core
