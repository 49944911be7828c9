/*
 * Exercises OpenDb on real files below a temporary root: where the SQLite file lands, which modes
 * it and its folders get, what is refused, and how long a write waits for a lock held by another
 * connection. The fixture fills in one configuration, and a test changes the fields it needs
 * before opening. Opening prints a connection line, so several tests capture stdout around the
 * call; one compares that line whole and another searches it for the password. The MySQL tests
 * need no server, since one expects the connection to fail and the others look at text building
 * alone.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "db/lock_wait.h"
#include "fakes/temp_dir.h"
#include "test_support.h"

namespace keelbox::db {
namespace {

class OpenDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For SQLite the host, port and user name show up in the printed line, while the file is found
    // from the prefix and the database name.
    config_.datasource.driver_name = "sqlite3";
    config_.datasource.host = "127.0.0.1";
    config_.datasource.port = 3306;
    config_.datasource.database = "keelbox.db";
    config_.datasource.username = "root";
    config_.datasource.password = "secret-pw";
  }

  // Must stay above root_: members are initialised in the order of their declaration, and root_ is
  // taken from tmp_.path().
  fakes::TempDir tmp_{"keelbox-open"};
  const std::string root_ = tmp_.path();
  core::ServerConfig config_;
  core::ManualClock clock_{testing::TestEpoch()};
};

TEST_F(OpenDbTest, PrintsTheConnectionLineAndCreatesTheFileUnderItsPrefix) {
  const core::Paths paths(root_);
  ::testing::internal::CaptureStdout();
  auto db = OpenDb(config_, "/opt/keelbox/db/", paths, clock_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(out, "db host is 127.0.0.1,port is 3306,database is keelbox.db,username is root\n");
  EXPECT_EQ((*db)->engine(), Engine::kSqlite);
  EXPECT_EQ((*db)->PoolSize(), 4u);

  // The database holds keys and digests: its file, journal files and new directories are the
  // owner's alone, whatever the process mask.
  AccountEntity account;
  // A write through the open handle makes sure that the -wal and -shm files exist before their
  // modes are read.
  ASSERT_TRUE((*db)->Create(account).has_value());
  const std::string file = root_ + "/opt/keelbox/db/keelbox.db";
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  for (const std::string& dir : {root_ + "/opt", root_ + "/opt/keelbox/db"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(OpenDbTest, FilesAndOwnFolderOfAnOlderStartAreNarrowed) {
  struct Case {
    const char* dir;
    const char* neighbour;  // another file in the folder, or none
    unsigned want_dir_mode;
  } cases[] = {
      {"/db", nullptr, 0700},
      // A folder shared with other files keeps its mode.
      {"/shared", "notes.txt", 0755},
  };
  for (const auto& c : cases) {
    const std::string dir = root_ + c.dir;
    // The folder and its three database files are made beforehand with wider modes than wanted.
    // chmod sets them outright, because the modes given at creation depend on the process mask.
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/keelbox.db";
    for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
      std::ofstream(path).close();
      ::chmod(path.c_str(), 0644);
    }
    if (c.neighbour != nullptr) std::ofstream(dir + "/" + c.neighbour).close();
    ::chmod(dir.c_str(), 0755);

    auto db = OpenDb(config_, std::string(c.dir) + "/", core::Paths(root_), clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want_dir_mode) << dir;
  }
}

// The prefix and the name are joined as plain text with no separator: "/data/kb_" and "keelbox.db"
// give "/data/kb_keelbox.db". A prefix meant as a folder therefore has to end in a slash.
TEST_F(OpenDbTest, FileNameIsThePrefixFollowedDirectlyByTheDatabase) {
  std::filesystem::create_directories(root_ + "/data");
  auto db = OpenDb(config_, "/data/kb_", core::Paths(root_), clock_);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(root_ + "/data/kb_keelbox.db"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/data/kb_keelbox.db-wal"))
      << "the journal is in WAL mode";
}

TEST_F(OpenDbTest, AnExistingEmptyFileIsUsed) {
  std::filesystem::create_directories(root_ + "/db");
  // SQLite takes a file of zero length as a new, empty database, so it must not be refused like a
  // file with foreign content.
  std::ofstream(root_ + "/db/keelbox.db").close();
  auto db = OpenDb(config_, "/db/", core::Paths(root_), clock_);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  AccountEntity a;
  EXPECT_TRUE((*db)->Create(a).has_value());
}

// The file as another program holds it: a connection of its own on it.
class OtherProgram {
 public:
  // Opening creates a missing file. The result is not looked at here, so a failed open shows in
  // what Exec returns.
  explicit OtherProgram(const std::string& file) { sqlite3_open(file.c_str(), &db_); }
  // Closing rolls back a transaction that is still open, so a lock taken by BEGIN IMMEDIATE ends
  // with this object at the latest.
  ~OtherProgram() { sqlite3_close(db_); }
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(OpenDbTest, AFileThatCannotBeUsedIsRefusedAtOpen) {
  const std::string file = root_ + "/db/keelbox.db";
  std::filesystem::create_directories(root_ + "/db");
  // The file has content but no SQLite header, which is what sets it apart from the empty file
  // that is accepted.
  std::ofstream(file) << std::string(4096, 'x');
  ::testing::internal::CaptureStdout();
  auto garbage = OpenDb(config_, "/db/", core::Paths(root_), clock_);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message, "file is not a database");

  // The garbage has to go first, or the other connection would meet the same refusal when it
  // creates its table.
  std::filesystem::remove(file);
  OtherProgram other(file);
  // BEGIN IMMEDIATE takes the write lock at once, and without a COMMIT it is still held when
  // OpenDb runs.
  ASSERT_EQ(other.Exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"), SQLITE_OK);
  SetThreadLockWait(std::chrono::milliseconds(100));
  ::testing::internal::CaptureStdout();
  auto locked = OpenDb(config_, "/db/", core::Paths(root_), clock_);
  ::testing::internal::GetCapturedStdout();
  // The wait belongs to the thread and outlives the test. It is put back before the assertions
  // because a failing ASSERT returns at once and would leave the short wait to later tests.
  SetThreadLockWait(kDefaultLockWait);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message, "database is locked");
}

TEST_F(OpenDbTest, AWriteWaitsForALockHeldElsewhereOnlyAsLongAsItsThreadSays) {
  ::testing::internal::CaptureStdout();
  auto db = OpenDb(config_, "/db/", core::Paths(root_), clock_);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db.has_value()) << db.error().message;
  OtherProgram other(root_ + "/db/keelbox.db");
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);

  SetThreadLockWait(std::chrono::milliseconds(200));
  AccountEntity account;
  const auto start = std::chrono::steady_clock::now();
  auto refused = (*db)->Create(account);
  const auto waited = std::chrono::steady_clock::now() - start;
  SetThreadLockWait(kDefaultLockWait);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("database is locked"), std::string::npos)
      << refused.error().message;
  // The bounds sit loosely around the 200 ms set above: 150 ms or more shows that the write did
  // wait, less than 2 s that it gave up.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(2));

  // With the default wait the write gets the lock once it is given back.
  std::thread release([&] {
    // Create below blocks this thread, so the commit has to come from another one. The default
    // wait must be longer than these 300 ms for the write to succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  EXPECT_TRUE((*db)->Create(account).has_value());
  release.join();
}

TEST_F(OpenDbTest, UnknownDriverOpensNothing) {
  config_.datasource.driver_name = "postgres";
  ::testing::internal::CaptureStdout();
  auto db = OpenDb(config_, "/db/", core::Paths(root_), clock_);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, ErrorKind::kDatabase);
  // The driver name is refused before the disk is touched, so not even the folder of the prefix is
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/db"));
}

TEST_F(OpenDbTest, UncreatableFileIsAnError) {
  // A plain file stands where the prefix needs a folder, so "/blocker/sub" cannot be made whatever
  // rights the test runs with.
  std::ofstream(root_ + "/blocker").close();
  auto db = OpenDb(config_, "/blocker/sub/", core::Paths(root_), clock_);
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().message.find("blocker"), std::string::npos) << db.error().message;
}

TEST_F(OpenDbTest, UnreachableMysqlServerIsAnErrorWithoutThePassword) {
  config_.datasource.driver_name = "mysql";
  config_.datasource.port = 1;  // nothing listens there
  ::testing::internal::CaptureStdout();
  auto db = OpenDb(config_, "", core::Paths(root_), clock_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, ErrorKind::kDatabase);
  EXPECT_EQ(db.error().message.find("secret-pw"), std::string::npos);
  EXPECT_EQ(out.find("secret-pw"), std::string::npos);
}

TEST(MysqlDsnTest, BuildsTheConnectionTextWithEscapedLocation) {
  core::DataSourceConfig ds;
  ds.driver_name = "mysql";
  ds.host = "10.0.0.5";
  ds.port = 3306;
  ds.database = "keelbox";
  ds.username = "kb";
  ds.password = "p@ss";
  ds.charset = "utf8mb4";
  ds.loc = "Asia/Shanghai";
  // The password goes in as it is, '@' included, while the '/' of the location must become %2F to
  // stay inside its query value.
  EXPECT_EQ(
      MysqlDsn(ds),
      "kb:p@ss@tcp(10.0.0.5:3306)/keelbox?charset=utf8mb4&parseTime=true&loc=Asia%2FShanghai");
}

TEST(MysqlDsnTest, QueryEscapeKeepsUnreservedCharacters) {
  EXPECT_EQ(QueryEscape("Local"), "Local");
  EXPECT_EQ(QueryEscape("America/Argentina/Buenos_Aires"), "America%2FArgentina%2FBuenos_Aires");
  // A blank turns into '+', so a real '+' has to become %2B or the two could not be told apart.
  EXPECT_EQ(QueryEscape("a b+c~d.e-f"), "a+b%2Bc~d.e-f");
}

}  // namespace
}  // namespace keelbox::db
