/*
 * Scripts the answers of system commands with a fake runner and checks what the probes make of
 * them: trimmed text, times, maps, sizes or errors. A test registers output and an exit status for
 * a shell text or an exact argument list, then passes the runner to the probe. Registering the
 * same arguments again replaces the answer, which lets one test go through success and failure in
 * turn. The host name and disk space probes take no runner and are checked against the real
 * system.
 */
#include "device/probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/format.h"
#include "fakes/fake_runner.h"
#include "fakes/temp_dir.h"

namespace keelbox::device {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRunner;

TEST(RunCommandTest, RunsBashWithTheTextAndCombinedOutput) {
  FakeRunner runner;
  runner.OnBash("echo hi", "hi\nwarning\n");
  auto out = RunCommand(runner, "echo hi");
  ASSERT_TRUE(out.has_value());
  // The final newline is kept here; trimming is done by the probes that build on command output.
  EXPECT_EQ(*out, "hi\nwarning\n");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].argv, (std::vector<std::string>{"bash", "-c", "echo hi"}));
  EXPECT_EQ(runner.calls()[0].output, core::Command::Output::kCombined);
}

TEST(RunCommandTest, NonZeroExitIsAnError) {
  FakeRunner runner;
  runner.OnBash("false", "", 1);
  auto out = RunCommand(runner, "false");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "exit status 1");
}

TEST(BoardProbesTest, DmidecodeAnswersAreTrimmedAndFailuresAreEmptyErrors) {
  FakeRunner runner;
  runner.OnBash("dmidecode -s system-manufacturer", "  ACME Corp\n");
  runner.OnBash("dmidecode -s baseboard-product-name", "B450M\n");
  runner.OnBash("dmidecode --type system | awk -F': ' '/Product Name/ { print $2 }'",
                "Tessel Crest\n");
  // The tool's complaint arrives as output, so the exit status has to decide, or the message would
  // pass for a UUID.
  runner.OnBash("dmidecode -s system-uuid", "/dev/mem: Permission denied\n", 1);
  EXPECT_EQ(GetManufacturerInfo(runner).value(), "ACME Corp");
  EXPECT_EQ(GetBaseboardInfo(runner).value(), "B450M");
  EXPECT_EQ(GetProductNameInfo(runner).value(), "Tessel Crest");
  EXPECT_FALSE(GetBaseboardUuid(runner).has_value());
}

TEST(SystemProbesTest, SystemVersionAndUptime) {
  FakeRunner runner;
  runner.On({"uname", "-a"}, "Linux crest 6.1.0 x86_64 GNU/Linux\n");
  runner.On({"uptime", "-s"}, "2024-05-01 06:30:15\n");
  EXPECT_EQ(GetSystemVersion(runner).value(), "Linux crest 6.1.0 x86_64 GNU/Linux");

  using namespace std::chrono;
  // sys_days counts in UTC, so 08:30:15 minus 06:30:15 gives exactly two hours only if the printed
  // start time is taken as UTC too.
  core::ManualClock clock(sys_days(2024y / May / 1) + 8h + 30min + 15s);
  auto up = GetUptime(runner, clock);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, 2h);

  runner.On({"uptime", "-s"}, "up 2 hours\n");
  EXPECT_FALSE(GetUptime(runner, clock).has_value());
}

TEST(SystemProbesTest, HostNameIsTheKernels) {
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name fills the
  // rest.
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(GetHostName().value(), name);
}

TEST(DiskSerialMapTest, MapsDisksWithASerialAndSkipsTheRest) {
  FakeRunner runner;
  // The heading must not become an entry, and partitions, loop0 and the blank line have no serial
  // to map. The spaces after the nvme0n1 serial must not end up in the value.
  runner.On({"lsblk", "-o", "NAME,SERIAL"},
            "NAME        SERIAL\n"
            "sda         WD-WCC4N1234567\n"
            "├─sda1      \n"
            "└─sda2\n"
            "nvme0n1     S4EWNX0R123456  \n"
            "loop0\n"
            "\n");
  auto disks = GetDiskSerialMap(runner);
  ASSERT_TRUE(disks.has_value());
  EXPECT_EQ(*disks, (DiskSerialMap{{"sda", "WD-WCC4N1234567"}, {"nvme0n1", "S4EWNX0R123456"}}));
  // The text form is sorted by key, so nvme0n1 comes before sda although it was listed after it.
  EXPECT_EQ(core::Sprintf("%v", *disks), "map[nvme0n1:S4EWNX0R123456 sda:WD-WCC4N1234567]");
}

TEST(DiskSerialMapTest, HeadingOnlyGivesAnEmptyMapAndAFailedRunAnError) {
  FakeRunner runner;
  runner.On({"lsblk", "-o", "NAME,SERIAL"}, "NAME SERIAL\n");
  EXPECT_TRUE(GetDiskSerialMap(runner).value().empty());
  runner.On({"lsblk", "-o", "NAME,SERIAL"}, "", 32);
  EXPECT_FALSE(GetDiskSerialMap(runner).has_value());
}

TEST(DfProbesTest, SizeAndAvailableFieldsOfTheSecondLine) {
  const core::Paths paths("/srv/box");
  struct Case {
    const char* out;
    int status;
    const char* size;
    const char* avail;
  } cases[] = {
      {"Filesystem Size Used Avail Use% Mounted on\n/dev/sda2 98G 33G 61G 36% /\n", 0, "98G",
       "61G"},
      {"Filesystem Size Used Avail Use% Mounted on\n/dev/sda2 98G\n", 0, "98G", ""},
      {"Filesystem Size Used Avail Use% Mounted on\n", 0, "", ""},  // empty second line
      {"Filesystem Size Used Avail Use% Mounted on", 0, "", ""},    // one line
      {"", 1, "", ""},
  };
  // Size is the second field and available space the fourth, so a line cut off after "98G" gives a
  // size but no available space. Whatever is missing becomes an empty string, and so does a failed
  // run, since these two probes return plain text without an error.
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.On({"df", "-h", "/srv/box/"}, c.out, c.status);
    EXPECT_EQ(GetSystemDevice(runner, paths), c.size) << c.out;
    EXPECT_EQ(GetSystemAvailDevice(runner, paths), c.avail) << c.out;
  }
}

TEST(DirectorySizeTest, FirstFieldOfDuUnderTheRoot) {
  const core::Paths paths("/srv/box");
  FakeRunner runner;
  // The given path is joined to the root before du sees it, and -b makes the figure a count of
  // bytes.
  runner.On({"du", "-sb", "/srv/box/data/ipfs"}, "73400320\t/srv/box/data/ipfs\n");
  EXPECT_EQ(GetDirectorySize(runner, paths, "/data/ipfs").value(), 73400320);

  runner.On({"du", "-sb", "/srv/box/data/ipfs"}, "du: cannot access\n", 1);
  auto failed = GetDirectorySize(runner, paths, "/data/ipfs");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "error running du command: exit status 1");

  // The run succeeds but the field is not a plain number. Accepting its leading digits would
  // report 12 bytes for 12K.
  runner.On({"du", "-sb", "/srv/box/data/ipfs"}, "12K\t/srv/box/data/ipfs\n");
  failed = GetDirectorySize(runner, paths, "/data/ipfs");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("error parsing size: ")) << failed.error().message;
}

TEST(DiskSpaceTest, StatisticsUnderTheRootAndBothSizesFailTogether) {
  namespace fs = std::filesystem;
  const fakes::TempDir root("keelbox-probes");
  const core::Paths paths(root.path());

  auto bytes = GetDiskSpaceInfo(paths, "/", true);
  auto gib = GetDiskSpaceInfo(paths, "/", false);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(gib.has_value());
  EXPECT_GT(*bytes, 0);
  // Both forms come from separate calls, and they must differ only by the factor 1024³.
  EXPECT_DOUBLE_EQ(*gib, *bytes / (1024.0 * 1024.0 * 1024.0));

  // No "/data" under the root: neither size is given.
  EXPECT_FALSE(GetDiskSize(paths).has_value());
  // This directory is all that changes between the two calls, so its absence alone had withheld
  // the system size as well.
  fs::create_directories(root / "data");
  auto sizes = GetDiskSize(paths);
  ASSERT_TRUE(sizes.has_value());
  EXPECT_DOUBLE_EQ(sizes->system_gib, *gib);
}

}  // namespace
}  // namespace keelbox::device
