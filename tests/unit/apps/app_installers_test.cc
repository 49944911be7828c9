// The app command texts run through a real /bin/bash under a temp root, with stub wget and tar
// first on PATH and stub install scripts that record the arguments they receive: hostile
// request values must arrive as exactly the values sent, and do nothing else.
#include "apps/app_installers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/paths.h"
#include "fakes/temp_dir.h"

namespace keelbox::apps {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Values that would break out of a badly quoted word. Each is also a probe: none of them may
// create the file "pwned" anywhere.
const std::vector<std::string> kHostile = {
    "it's",         "a b", "$(touch pwned)", "`touch pwned`",       "x'; touch pwned; '",
    "line1\nline2", "-rf", "--help",         "\"; touch pwned; \"", "$HOME ${PATH} \\ * ?",
};

// A file that can't be opened reads as an empty string, so a stub that never ran shows up as an
// empty argument list in the comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// NUL-separated arguments as a recording script wrote them.
Argv SplitNul(const std::string& text) {
  // An argument can't contain NUL, so spaces and newlines inside a value don't split it. Empty
  // arguments are kept: "a", NUL, NUL gives {"a", ""}. Text after the last NUL is dropped.
  Argv out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Runs built commands for real inside one temp dir: root_ stands for "/", bin holds the stubs,
// template is the content of every package, and work is the starting directory. A test lays out
// its scripts with PackageScript, passes a command to Run and compares the recorded arguments with
// the values it put into the request.
class AppCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    fs::create_directories(root_ + "/opt");
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/work");
    // wget records its argv; tar "unpacks" the package by copying the template tree.
    WriteScript(dir_.path() + "/bin/wget",
                "#!/bin/bash\nprintf '%s\\0' \"$@\" > " + Log("wget") + "\n");
    // The commands call tar as "-xvf package -C directory", so $4 is the directory to unpack into.
    // A change in the order of those options breaks this stub.
    WriteScript(dir_.path() + "/bin/tar", "#!/bin/bash\nprintf '%s\\0' \"$@\" > " + Log("tar") +
                                              "\ncp -r " + dir_.path() + "/template/. \"$4\"/\n");
  }

  // There is one log per script name and each run overwrites it. Packages whose script is called
  // install.sh share a log, so it has to be read before the next Run.
  std::string Log(const std::string& name) const { return dir_.path() + "/" + name + ".log"; }

  static void WriteScript(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    // The stubs are found through PATH and started directly, which needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
  }

  // A package tree whose script records its arguments into <script>.log.
  void PackageScript(const std::string& rel) {
    const std::string path = dir_.path() + "/template/" + rel;
    WriteScript(path, "#!/bin/bash\nprintf '%s\\0' \"$@\" > " +
                          Log(fs::path(rel).filename().string()) + "\n");
  }

  core::CommandResult Run(core::Command command) {
    // PATH is appended because extra_env may already carry the password for the script. The stub
    // directory comes first so that the real wget and tar are not reached.
    command.extra_env.push_back("PATH=" + dir_.path() + "/bin:/usr/bin:/bin");
    command.dir = dir_.path() + "/work";
    auto r = runner_.Run(command);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(core::CommandResult{});
  }

  // No command made a file "pwned" anywhere under the test dir.
  void ExpectNothingInjected() {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      EXPECT_NE(e.path().filename(), "pwned") << e.path();
    }
  }

  fakes::TempDir dir_{"keelbox-app-cmd"};
  std::string root_;
  // runner_ is built from clock_, so clock_ has to be declared before it.
  core::ManualClock clock_;
  core::ProcessRunner runner_{clock_};
};

TEST_F(AppCommandTest, SpecialInstallHandsEveryHostileValueOverIntact) {
  core::Paths paths(root_);
  PackageScript("smbt_install/install.sh");
  PackageScript("qbittorrent_install/install.sh");
  PackageScript("zorvi_ai_install/lite_install.sh");
  PackageScript("filecoin_station_install/install.sh");
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(v);
    NewAppInstallItem smbt;
    smbt.name = "smbt";
    smbt.samba_pass = v;
    smbt.samba_quota_size = "2";
    smbt.netbios = v;
    smbt.samba_path = "/data/time/" + v;
    smbt.samba_share_name = v;
    smbt.use_cn_mirror = true;
    auto r = Run(NewAppInstallCommand(paths, smbt, "http://pkg.example/base", true));
    ASSERT_TRUE(r.Ok()) << r.out;
    // The quota is converted on the way, "2" arriving as "1908"; the hostile values around it must
    // arrive unchanged and in their own positions.
    EXPECT_EQ(SplitNul(ReadAll(Log("install.sh"))),
              (Argv{v, "1908", v, "/data/time/" + v, v, "true"}));
    EXPECT_EQ(SplitNul(ReadAll(Log("wget"))),
              (Argv{"-O", root_ + "/opt/smbt_install.tar.bz2", "--",
                    "http://pkg.example/base/smbt_install.tar.bz2"}));

    NewAppInstallItem qb;
    qb.name = "qbittorrent";
    qb.qb_username = v;
    qb.qb_password = v;
    qb.upgrade = true;
    qb.version = "4.6.0";
    // The last argument is false, yet wget runs here, with upgrade and version set. The
    // filecoin_station case in FormsOfTheCommands passes false with neither and goes straight to
    // the script.
    r = Run(NewAppInstallCommand(paths, qb, "http://pkg.example", false));
    ASSERT_TRUE(r.Ok()) << r.out;
    EXPECT_EQ(SplitNul(ReadAll(Log("install.sh"))), (Argv{v, v, "false", "-u"}));
    // Index 3 is the URL, after "-O", the target file and "--". The version becomes a suffix of
    // the package name, "_4.6.0" here; smbt above has no version and no suffix.
    EXPECT_EQ(SplitNul(ReadAll(Log("wget")))[3],
              "http://pkg.example/qbittorrent_install_4.6.0.tar.bz2");

    NewAppInstallItem ai;
    ai.name = "zorvi_ai_lite";
    ai.openai_api_key_env = v;
    ai.secret = v;
    ai.enable_knowledge_env = true;
    r = Run(NewAppInstallCommand(paths, ai, "http://pkg.example", true));
    ASSERT_TRUE(r.Ok()) << r.out;
    // This package takes its directory, zorvi_ai_install, and its script, lite_install.sh, from
    // names other than the item's own, zorvi_ai_lite.
    EXPECT_EQ(SplitNul(ReadAll(Log("lite_install.sh"))), (Argv{v, "true", v}));

    NewAppInstallItem fil;
    fil.name = "filecoin_station";
    fil.fil_wallet_address = v;
    r = Run(NewAppInstallCommand(paths, fil, "http://pkg.example", true));
    ASSERT_TRUE(r.Ok()) << r.out;
    EXPECT_EQ(SplitNul(ReadAll(Log("install.sh"))), (Argv{v, "false"}));
  }
  ExpectNothingInjected();
}

TEST_F(AppCommandTest, GenericInstallKeepsHostileUrlsAndHandsTheDatabaseItsPortAndPassword) {
  core::Paths paths(root_);
  PackageScript("install.sh");
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(v);
    AppRunRequest request;
    request.name = "mysql";
    request.version = "8.0";  // with a version the base URL is the package itself
    request.params = {3306, v};
    auto r = Run(AppRunCommand(paths, request, "http://pkg.example/" + v));
    ASSERT_TRUE(r.Ok()) << r.out;
    std::string url = "http://pkg.example/" + v;
    // Only the URL loses its newlines: "line1\nline2" is fetched as "line1line2", while the same
    // value as the password keeps its line break.
    std::erase(url, '\n');  // newlines never reach a package URL
    EXPECT_EQ(SplitNul(ReadAll(Log("wget"))),
              (Argv{"-O", root_ + "/opt/mysql.tar.bz2", "--", url}));
    EXPECT_EQ(SplitNul(ReadAll(Log("install.sh"))), (Argv{"3306", v}));
    // A generic package is unpacked into a directory named after the app, so the template's
    // top-level install.sh ends up in /opt/mysql.
    EXPECT_TRUE(fs::exists(root_ + "/opt/mysql/install.sh"));
  }
  ExpectNothingInjected();
}

TEST_F(AppCommandTest, SecretsStayOutOfTheCommandText) {
  // These commands are only built and inspected, not run, so the real root does no harm.
  core::Paths paths("/");
  NewAppInstallItem smbt;
  smbt.name = "smbt";
  smbt.samba_pass = "Secret-Pass-1";
  const core::Command c = NewAppInstallCommand(paths, smbt, "http://p", false);
  // argv is "/bin/bash", "-c", text, so index 2 is the text. The password travels in the
  // environment instead, where the script call picks it up.
  EXPECT_EQ(c.argv[2].find("Secret-Pass-1"), std::string::npos) << c.argv[2];
  EXPECT_EQ(c.extra_env, (Argv{"KEELBOX_APP_PASSWORD=Secret-Pass-1"}));

  AppRunRequest mysql;
  mysql.name = "mysql";
  mysql.params = {1234, "Db-Pass-9"};
  const core::Command g = AppRunCommand(paths, mysql, "http://p");
  EXPECT_EQ(g.argv[2].find("Db-Pass-9"), std::string::npos) << g.argv[2];
}

TEST(AppCommandTextTest, FormsOfTheCommands) {
  core::Paths paths("/");
  struct Case {
    core::Command command;
    std::string text;
  };
  AppRunRequest uninstall;
  uninstall.name = "wordpress";
  uninstall.uninstall = true;
  // An upgrade unpacks into /opt itself and runs install.sh without arguments, while a fresh
  // install first makes /opt/wordpress, unpacks there and passes the port.
  AppRunRequest upgrade;
  upgrade.name = "wordpress";
  upgrade.upgrade = true;
  AppRunRequest install;
  install.name = "wordpress";
  install.params.port = 8081;
  AppRunRequest own;
  own.name = "wordpress";
  // A command of the request's own replaces only the final "bash install.sh"; download and
  // unpacking stay the same.
  own.command = "bash go.sh --fast";
  NewAppInstallItem special_uninstall;
  special_uninstall.uninstall = true;
  special_uninstall.name = "zorvi_ai_lite";
  // The wallet address is left empty on purpose: it must still appear as '' in the text, or
  // "false" would move into its position.
  NewAppInstallItem on_device;
  on_device.name = "filecoin_station";
  const std::vector<Case> cases = {
      {AppRunCommand(paths, uninstall, "http://p"), "cd /opt/wordpress && bash uninstall.sh"},
      {AppRunCommand(paths, upgrade, "http://p"),
       "rm -rf /opt/wordpress && wget -O '/opt/wordpress.tar.bz2' -- "
       "'http://p/wordpress.tar.bz2' && tar -xvf '/opt/wordpress.tar.bz2' -C /opt && cd "
       "/opt/wordpress && bash install.sh"},
      {AppRunCommand(paths, install, "http://p"),
       "rm -rf /opt/wordpress && mkdir -p /opt/wordpress && wget -O '/opt/wordpress.tar.bz2' -- "
       "'http://p/wordpress.tar.bz2' && tar -xvf '/opt/wordpress.tar.bz2' -C /opt/wordpress && "
       "cd /opt/wordpress && bash install.sh '8081'"},
      {AppRunCommand(paths, own, "http://p"),
       "rm -rf /opt/wordpress && mkdir -p /opt/wordpress && wget -O '/opt/wordpress.tar.bz2' -- "
       "'http://p/wordpress.tar.bz2' && tar -xvf '/opt/wordpress.tar.bz2' -C /opt/wordpress && "
       "cd /opt/wordpress && bash go.sh --fast"},
      {NewAppInstallCommand(paths, special_uninstall, "", false),
       "cd /opt/zorvi_ai_install && bash uninstall.sh"},
      {NewAppInstallCommand(paths, on_device, "http://p", false),
       "cd /opt/filecoin_station_install && bash 'install.sh' '' false"},
      {OperRunCommand(paths, "aria2", "start", ""), "cd /opt/aria2 && bash startup.sh"},
      {OperRunCommand(paths, "aria2", "stop", ""), "cd /opt/aria2 && bash shutdown.sh"},
      {OperRunCommand(paths, "aria2", "stop", "docker stop aria2"),
       "cd /opt/aria2 && docker stop aria2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.argv, (Argv{"/bin/bash", "-c", c.text}));
  }
}

TEST(SambaPathRuleTest, OneDirectoryNameOnly) {
  // The limit is 255 characters, tested on both sides with 255 here and 256 below. Spaces, quotes,
  // accents and a leading dash are allowed.
  for (const std::string& ok : std::vector<std::string>{"time", "Bob's Time Machine", "Données",
                                                        "a.b", "-x", std::string(255, 'a')}) {
    EXPECT_TRUE(IsValidSambaPath(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the value would end at "a"
  // and be a valid name.
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", "a/b", "a\\b", "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\nb",
           std::string("a\0b", 3), "a\x7f", std::string(256, 'a')}) {
    EXPECT_FALSE(IsValidSambaPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace keelbox::apps
