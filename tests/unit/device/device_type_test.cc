/*
 * Checks how the device type and the order id follow from the configured order file, with paths
 * resolved below a temporary directory. Config parses a small JSON configuration and Write places
 * the file. No configured path, or a file with content, gives "tessel"; a missing or blank file
 * gives the configured type, or "crest" if that is empty.
 */
#include "device/device_type.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/config.h"
#include "fakes/temp_dir.h"
#include "zconfig.pb.h"

namespace keelbox::device {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrderFile = "/etc/keelbox/order_id";

class DeviceTypeTest : public ::testing::Test {
 protected:
  std::unique_ptr<proto::ZConfig> Config(const std::string& path, const std::string& configured) {
    // The values go into the JSON unescaped, so they must not contain quotes or backslashes.
    auto z = core::ParseCfgConfigText(R"({"pathConfig": {"deviceType": ")" + path +
                                      R"("}, "deploy": {"deviceType": ")" + configured + R"("}})");
    EXPECT_TRUE(z.has_value());
    return std::move(*z);
  }
  void Write(const std::string& content) {
    fs::path p = paths_.Resolve(kOrderFile);
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the code under test reads it.
    std::ofstream(p, std::ios::binary) << content;
  }

  fakes::TempDir root_{"keelbox-device-type"};
  core::Paths paths_{root_.path()};
};

// Short blank lines count as no order id, but the line of 65536 spaces gives "tessel": a line that
// long is not taken as blank.
TEST_F(DeviceTypeTest, TypeFromTheOrderFileAndTheConfiguredType) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> file;  // nullopt: no file
    const char* configured;
    const char* want;
  } cases[] = {
      {"no path configured", "", "ORDER-1\n", "crestio", "tessel"},
      {"missing file", kOrderFile, std::nullopt, "", "crest"},
      {"missing file, configured", kOrderFile, std::nullopt, "crestio", "crestio"},
      {"empty file", kOrderFile, "", "", "crest"},
      {"blank lines", kOrderFile, "\n  \n\t\r\n", "", "crest"},
      {"blank lines, configured", kOrderFile, " \n\n", "crestio", "crestio"},
      {"order id", kOrderFile, "ORDER-1\n", "crestio", "tessel"},
      {"order id after blank lines", kOrderFile, "\n\n  ORDER-1", "", "tessel"},
      {"blank line of 64 KiB", kOrderFile, std::string(64 * 1024, ' ') + "\n", "", "tessel"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file; otherwise "missing file" would still find ORDER-1 and give
    // "tessel".
    fs::remove_all(root_ / "etc");
    if (c.file) Write(*c.file);
    EXPECT_EQ(GetDeviceType(*Config(c.path, c.configured), paths_), c.want) << c.name;
  }
}

TEST_F(DeviceTypeTest, UnreadableFileCountsAsAnOrderFile) {
  fs::create_directories(paths_.Resolve(kOrderFile));  // a directory: opens, but cannot be read
  // A failed read does not fall back to "crest" as a missing file does.
  EXPECT_EQ(GetDeviceType(*Config(kOrderFile, ""), paths_), "tessel");
}

TEST_F(DeviceTypeTest, OrderIdIsTheFileWithoutLineBreaks) {
  Write("ORD-2024\n-0042\n");
  // Line breaks are cut out, not replaced by spaces, so the two lines join into one id.
  EXPECT_EQ(GetOrderId(*Config(kOrderFile, ""), paths_), "ORD-2024-0042");
  fs::remove_all(root_ / "etc");
  EXPECT_EQ(GetOrderId(*Config(kOrderFile, ""), paths_), "");
}

}  // namespace
}  // namespace keelbox::device
