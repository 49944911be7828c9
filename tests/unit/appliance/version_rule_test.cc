/*
 * Runs a table of strings through IsValidVersion, with the length limit pinned on both sides: 64
 * characters pass, 65 and none fail.
 */
#include "appliance/version_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace keelbox::appliance {
namespace {

TEST(VersionRuleTest, AcceptsPlainWordsOnly) {
  // The first character is held to a stricter rule than the rest: "v2.5.0-rc_1" passes, while
  // ".5", "-u" and "_x" fail.
  struct Case {
    std::string version;
    bool valid;
  } cases[] = {
      {"2.5.0", true},
      {"v2.5.0-rc_1", true},
      {"0", true},
      {std::string(64, '9'), true},
      {std::string(65, '9'), false},
      {"", false},
      {".5", false},
      {"-u", false},
      {"_x", false},
      {"1.0 2", false},
      {"1.0;reboot", false},
      {"../1.0", false},
      {"1.0/..", false},
      {"1.0'", false},
      {"1.0\n", false},
      {"1.0$(id)", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidVersion(c.version), c.valid) << c.version;
  }
}

}  // namespace
}  // namespace keelbox::appliance
