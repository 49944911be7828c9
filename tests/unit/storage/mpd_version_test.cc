/*
 * Tests how the daemon's version is read from a `docker exec` call, kept as a database row and
 * filled in at start-up. A scripted runner stands in for docker, so each test chooses what the
 * container answers and then checks the commands that were issued. The record tests share one
 * fixture whose SQLite database and scripted answer carry over from call to call, which makes the
 * order of calls within a test significant. The last test covers the check that decides whether
 * the stack counts as deployed.
 */
#include "storage/mpd_version.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/config.h"
#include "fakes/fake_runner.h"
#include "storage/init_sev.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

using fakes::FakeRunner;
using fakes::Unscripted;

using Argv = std::vector<std::string>;

// The storage daemon's container: running with a version output, or not running.
Result<core::CommandResult> Container(std::optional<std::string> version_output) {
  core::CommandResult r;
  if (version_output) {
    r.exit_code = 0;
    r.out = *version_output;
  } else {
    // A non-zero exit is still a successful Result: the command ran and reported failure. A
    // command that could not be started is a Fail instead, as in the last table row below.
    r.exit_code = 1;
    r.err = "Error response from daemon: container is not running";
  }
  return r;
}

TEST(GetMPDVersionTest, VersionFromTheDaemonsOutput) {
  // All text after `release_` is kept, so "1.4.2 (build 9)" retains its space. "mpd" has no second
  // part to parse, while "mpd 1.4.2" has one but lacks the prefix, hence two different messages.
  // When docker cannot be started there is no stderr to quote, so that message ends in a bare ",
  // ".
  struct Case {
    Result<core::CommandResult> run;
    Result<std::string> want;
  } cases[] = {
      {Container("mpd release_1.4.2\n"), std::string("1.4.2")},
      {Container("  mpd release_2.0.0-rc1_b7 \n"), std::string("2.0.0-rc1_b7")},
      {Container("mpd release_1.4.2 (build 9)"), std::string("1.4.2 (build 9)")},
      {Container("mpd\n"),
       Fail(ErrorKind::kInvalidArgument, "failed to parse version information from output: mpd")},
      {Container("mpd 1.4.2"),
       Fail(ErrorKind::kInvalidArgument, "failed to extract version from: 1.4.2")},
      {Container(std::nullopt),
       Fail(ErrorKind::kUnavailable,
            "error running command: exit status 1, Error response from daemon: container is not "
            "running")},
      {Fail(ErrorKind::kNotFound, "exec: \"docker\": executable file not found in $PATH"),
       Fail(ErrorKind::kUnavailable,
            "error running command: exec: \"docker\": executable file not found in $PATH, ")},
  };
  for (const auto& c : cases) {
    FakeRunner runner{Unscripted::kSucceeds};
    runner.Answer([&](const core::Command&) { return c.run; });
    auto got = GetMPDVersion(runner, "zorvi_mpd");
    // Must be fatal: the branches below dereference `c.want` according to what `got` holds.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
    }
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].argv, (Argv{"docker", "exec", "zorvi_mpd", "mpd", "--version"}));
    // The version comes from stdout and the error text quotes stderr, so the streams have to be
    // captured apart.
    EXPECT_EQ(runner.calls()[0].output, core::Command::Output::kSeparate);
  }
}

class MpdRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    // Reads `output_` when a command runs, not when the answer is set, so a test changes the
    // container's state by assigning the member.
    runner_.Answer([this](const core::Command&) { return Container(output_); });
  }
  std::vector<db::VersionEntity> Rows() { return *db_->Find<db::VersionEntity>(); }

  core::ManualClock clock_{db::testing::TestEpoch()};
  // Declared before `db_` so that the database is destroyed first.
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  FakeRunner runner_{Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  std::optional<std::string> output_;  // nullopt: the container is not running
};

TEST_F(MpdRecordTest, TheRecordIsCreatedOnceTheContainerAnswers) {
  auto down = GetOrCreateMPDVersion(*db_, runner_, "zorvi_mpd", false);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message,
            "failed to get MPD version: error running command: exit status 1, Error response "
            "from daemon: container is not running");
  // A failed query stores nothing, so the next call without a refresh asks the container again.
  EXPECT_TRUE(Rows().empty());

  output_ = "mpd release_1.4.2";
  auto up = GetOrCreateMPDVersion(*db_, runner_, "zorvi_mpd", false);
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(*up, "1.4.2");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].components, "zorvi_mpd");
  EXPECT_EQ(rows[0].version, "1.4.2");
  EXPECT_FALSE(rows[0].is_delete);
  EXPECT_EQ(runner_.calls().size(), 2u);
}

// The last argument forces a refresh. The first call stores 1.4.2, the second returns it although
// the container now says 1.5.0, and the third replaces it.
TEST_F(MpdRecordTest, AStoredVersionIsReturnedWithoutAskingUnlessRefreshed) {
  db::VersionEntity installer_row;  // a row of the installer's versions is not the daemon's
  installer_row.version = "v9";
  ASSERT_TRUE(db_->Create(installer_row).has_value());
  output_ = "mpd release_1.4.2";
  ASSERT_TRUE(GetOrCreateMPDVersion(*db_, runner_, "zorvi_mpd", false).has_value());

  output_ = "mpd release_1.5.0";
  EXPECT_EQ(GetOrCreateMPDVersion(*db_, runner_, "zorvi_mpd", false).value(), "1.4.2");
  // Still the one command from the first call: the second was answered from the row.
  EXPECT_EQ(runner_.calls().size(), 1u);

  EXPECT_EQ(GetOrCreateMPDVersion(*db_, runner_, "zorvi_mpd", true).value(), "1.5.0");
  output_ = std::nullopt;
  auto failed = GetOrCreateMPDVersion(*db_, runner_, "zorvi_mpd", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message.rfind("failed to get MPD version: ", 0), 0u);

  auto rows = Rows();
  // The refresh rewrote the existing row rather than adding a third, and the failed refresh after
  // it left 1.5.0 in place.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].version, "v9");
  EXPECT_EQ(rows[1].components, "zorvi_mpd");
  EXPECT_EQ(rows[1].version, "1.5.0");
}

// The container argument only selects where the command runs; the row is filed under a fixed
// component name.
TEST_F(MpdRecordTest, TheComponentNameDoesNotFollowTheContainer) {
  output_ = "mpd release_1.4.2";
  ASSERT_TRUE(GetOrCreateMPDVersion(*db_, runner_, "other_mpd", false).has_value());
  EXPECT_EQ(runner_.calls()[0].argv, (Argv{"docker", "exec", "other_mpd", "mpd", "--version"}));
  EXPECT_EQ(Rows().at(0).components, "zorvi_mpd");
}

TEST_F(MpdRecordTest, StartUpMakesSureTheRecordOfADeployedStackExists) {
  db::ServiceEntity row;
  // This state is what marks the stack as deployed for the start-up step.
  row.svc_state = "finish";
  ASSERT_TRUE(db_->Create(row).has_value());
  auto zconfig = core::ParseCfgConfigText(R"({"deploy": {"deviceType": "crest"}})");
  ASSERT_TRUE(zconfig.has_value());
  output_ = "mpd release_1.4.2";
  InitSev({{scratch_->paths(), clock_, runner_, net_, http_, env_},
           *db_,
           **zconfig,
           [this]() -> Status {
             auto version = GetOrCreateMPDVersion(*db_, runner_, kMpdContainer, false);
             if (!version) return std::unexpected(version.error());
             return {};
           }});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].components, "zorvi_mpd");
  EXPECT_EQ(rows[0].version, "1.4.2");
}

TEST_F(MpdRecordTest, DeployedMeansAFinishedServiceRow) {
  EXPECT_EQ(CheckServiceStateFinish(*db_).value(), false);
  // Rows accumulate over the loop, so at "finish" the two unfinished rows are still there and one
  // finished row is enough.
  for (const char* state : {"initializing", "deploy_failed", "finish"}) {
    db::ServiceEntity row;
    row.svc_state = state;
    ASSERT_TRUE(db_->Create(row).has_value());
    EXPECT_EQ(CheckServiceStateFinish(*db_).value(), std::string(state) == "finish") << state;
  }
  // With the table gone the query itself fails, and that must surface as an error rather than as
  // "not deployed".
  scratch_->Exec("DROP TABLE service");
  auto broken = CheckServiceStateFinish(*db_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message.rfind("error checking service state: ", 0), 0u)
      << broken.error().message;
}

}  // namespace
}  // namespace keelbox::storage
