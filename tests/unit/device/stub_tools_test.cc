// The probes against the stub system tools with the real process runner: the argument lists
// reach the tools as they are, and the product-name pipeline runs through real bash and awk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/command_runner.h"
#include "device/probes.h"
#include "fakes/temp_dir.h"

namespace keelbox::device {
namespace {

namespace fs = std::filesystem;

// Puts the stub directory at the front of PATH, so the stubs are found before real tools of the
// same name, while bash and awk can still be found further along. The environment belongs to the
// whole process, so TearDown() has to undo the changes for later tests.
class StubToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    ::setenv("PATH", (std::string(KEELBOX_STUB_BIN) + ":" + old_path_).c_str(), 1);
    ::setenv("KEELBOX_STUB_DIR", dir_.path().c_str(), 1);
    ::setenv("KEELBOX_STUB_LOG", (dir_ / "calls.log").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("KEELBOX_STUB_DIR");
    ::unsetenv("KEELBOX_STUB_LOG");
  }
  // Call this before the probe. A second call for the same tool overwrites both files.
  void Answer(const std::string& tool, const std::string& out, int status = 0) {
    std::ofstream(dir_ / (tool + ".out")) << out;
    std::ofstream(dir_ / (tool + ".status")) << status;
  }
  // The log holds one line per call in call order, with tool and arguments separated by tabs. With
  // no log file the result is empty.
  std::string Calls() {
    std::ifstream in(dir_ / "calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fakes::TempDir dir_{"keelbox-stubs"};
  std::string old_path_;
  // Must stay above runner_, whose initializer uses it, because members are initialized in
  // declaration order.
  core::SystemClock clock_;
  core::ProcessRunner runner_{clock_};
};

TEST_F(StubToolsTest, ProductNameThroughBashAndAwk) {
  Answer("dmidecode",
         "# dmidecode 3.4\nHandle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
         "\tManufacturer: ACME\n\tProduct Name: Crest One: Mk II\n\tVersion: 1.0\n");
  auto name = GetProductNameInfo(runner_);
  ASSERT_TRUE(name.has_value()) << name.error().message;
  // awk splits at each ": ", so the line has three fields and $2 ends before "Mk II".
  EXPECT_EQ(*name, "Crest One");
  EXPECT_EQ(Calls(), "dmidecode\t--type\tsystem\n");
}

TEST_F(StubToolsTest, BoardProbeFailureIsAnError) {
  Answer("dmidecode", "/dev/mem: Permission denied\n", 1);
  auto uuid = GetBaseboardUuid(runner_);
  ASSERT_FALSE(uuid.has_value());
  // The error carries the exit status, not the text the tool printed.
  EXPECT_EQ(uuid.error().message, "exit status 1");
  EXPECT_EQ(Calls(), "dmidecode\t-s\tsystem-uuid\n");
}

TEST_F(StubToolsTest, ArgumentListsReachTheTools) {
  // With "/" as the root, joining must not double the slash: df gets "/" and du gets "/data/ipfs".
  const core::Paths paths("/");
  Answer("lsblk", "NAME SERIAL\nsda WD-1\n");
  Answer("uname", "Linux crest\n");
  Answer("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sda2 98G 33G 61G 36% /\n");
  Answer("du", "4096\t/data/ipfs\n");
  EXPECT_EQ(GetDiskSerialMap(runner_).value().at("sda"), "WD-1");
  EXPECT_EQ(GetSystemVersion(runner_).value(), "Linux crest");
  EXPECT_EQ(GetSystemDevice(runner_, paths), "98G");
  EXPECT_EQ(GetDirectorySize(runner_, paths, "/data/ipfs").value(), 4096);
  EXPECT_EQ(Calls(),
            "lsblk\t-o\tNAME,SERIAL\n"
            "uname\t-a\n"
            "df\t-h\t/\n"
            "du\t-sb\t/data/ipfs\n");
}

}  // namespace
}  // namespace keelbox::device
