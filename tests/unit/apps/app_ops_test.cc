// The small app helpers: the Samba environment file and sessions, the container check, ports.
#include "apps/app_ops.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_runner.h"
#include "fakes/temp_dir.h"

namespace keelbox::apps {
namespace {

TEST(SambaEnvTest, ReadsValuesQuotaInGbAndTheLastPathElement) {
  fakes::TempDir dir("keelbox-smb-env");
  // SHARENAME appears twice to show that the first one wins.
  dir.Write("/.env",
            "SHARENAME=Time Machine\nQUOTA_SIZE=95400\nSAMBA_PATH=/data/time/bob\n"
            "BAD_QUOTA=x\nSHARENAME=second\n");
  const std::string file = dir.path() + "/.env";
  EXPECT_EQ(GetSambaEnv(file, "SHARENAME").value(), "Time Machine");
  // The file holds the converted quota, and reading divides it back: 95400 / 954 = 100.
  EXPECT_EQ(GetSambaEnv(file, "QUOTA_SIZE").value(), "100");
  EXPECT_EQ(GetSambaEnv(file, "SAMBA_PATH").value(), "bob");
  // A key that isn't in the file gives an empty value. An unreadable quota or a missing file,
  // checked below, gives an error instead.
  EXPECT_EQ(GetSambaEnv(file, "MISSING").value(), "");
  dir.Write("/q.env", "QUOTA_SIZE=many\n");
  EXPECT_FALSE(GetSambaEnv(dir.path() + "/q.env", "QUOTA_SIZE").has_value());
  EXPECT_FALSE(GetSambaEnv(dir.path() + "/none", "SHARENAME").has_value());
}

TEST(SambaStatusTest, SessionsWithTheirShares) {
  // The output has two tables, sessions first and shares second. A share belongs to the session
  // with the same pid, so TimeMachine joins bob through 120.
  const std::string out =
      "\nSamba version 4.18.5\n"
      "PID     Username     Group        Machine                                   Protocol "
      "Version  Encryption           Signing\n"
      "----------------------------------------------------------------------------------------\n"
      "120     bob          users        192.168.1.9 (ipv4:192.168.1.9:50123)      SMB3_11 "
      "-                    partial(AES-128-GMAC)\n"
      "121     ann          users        192.168.1.7 (ipv4:192.168.1.7:50001)      SMB3_11 "
      "-                    -\n"
      "\nService      pid     Machine       Connected at                     Encryption   "
      "Signing\n"
      "---------------------------------------------------------------------------------\n"
      "TimeMachine  120     192.168.1.9   Tue Dec 15 10:01:02 AM 2026 UTC  -            -\n"
      "IPC$         121     192.168.1.7   short\n";
  const auto sessions = ParseSambaStatus(out);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].pid, "120");
  EXPECT_EQ(sessions[0].username, "bob");
  // The machine column also holds the address and port in brackets, and only the part before them
  // is kept.
  EXPECT_EQ(sessions[0].machine, "192.168.1.9");
  EXPECT_EQ(sessions[0].protocol, "SMB3_11");
  EXPECT_EQ(sessions[0].signing, "partial(AES-128-GMAC)");
  EXPECT_EQ(sessions[0].service, "TimeMachine");
  // The time zone at the end of the share line is cut off.
  EXPECT_EQ(sessions[0].connected_at, "Tue Dec 15 10:01:02 AM 2026");
  EXPECT_EQ(sessions[0].ip, "");
  EXPECT_EQ(sessions[1].service, "");  // its share line is too short
  // Sessions come from the first table alone, so a list of shares without it gives none.
  EXPECT_TRUE(ParseSambaStatus("Service pid Machine\n------\n").empty());
}

TEST(ContainerCheckTest, UpRunningExitedAndMissing) {
  fakes::FakeRunner runner;
  runner.On({"docker", "ps", "-a"},
            "ID  IMAGE  STATUS\n1 smbt Up 2 hours smbt\n2 qb Exited (0) qbittorrent\n");
  EXPECT_TRUE(CheckServiceStatus(runner, "smbt").value());
  // A container that is listed but exited is a successful check with the answer false. One that
  // isn't listed, as aria2 below, has no answer at all, so callers must look at has_value first.
  EXPECT_FALSE(CheckServiceStatus(runner, "qbittorrent").value());
  EXPECT_FALSE(CheckServiceStatus(runner, "aria2").has_value());
}

TEST(PortTest, AListenedPortIsInUseAndGetPortFindsAFreeOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the kernel picks a free one at bind. getsockname reads it back, and the
  // socket must stay open until the check has run.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_TRUE(IsPortInUse(ntohs(addr.sin_port)));
  ::close(fd);
  // 70000 is above 65535, the highest port, and an impossible port counts as in use so that nobody
  // takes it for free.
  EXPECT_TRUE(IsPortInUse(70000));
  core::ManualClock clock;
  const int64_t port = GetPort(clock);
  EXPECT_GE(port, 1024);
  EXPECT_LE(port, 65535);
}

}  // namespace
}  // namespace keelbox::apps
