#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/paths.h"
#include "db/db.h"
#include "fakes/temp_dir.h"

namespace keelbox::db::testing {

// The MariaDB server of scripts/services (KEELBOX_TEST_MYSQL_*), when there is one.
struct MysqlServer {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
};
std::optional<MysqlServer> MysqlFromEnv();
inline constexpr const char* kNoMysql =
    "KEELBOX_TEST_MYSQL_HOST/PORT/USER/PASSWORD are not set; start a server with "
    "scripts/services start <dir> and source <dir>/services.env";

// A column as the engine reports it.
struct ColumnDesc {
  std::string name;
  std::string type;           // declared type (SQLite) or COLUMN_TYPE (MySQL)
  std::string default_value;  // empty when there is none
  bool primary_key = false;
  bool auto_increment = false;
};

// A throwaway database on one engine: a SQLite file under a fresh temp dir, or a fresh MySQL
// schema named keelbox_test_<pid>_<n>. Inspection goes through its own connection, not through
// the Db under test.
class Scratch {
 public:
  // nullptr when the engine is not available here (MySQL without a server).
  static std::unique_ptr<Scratch> Make(Engine engine);
  ~Scratch();

  Engine engine() const { return engine_; }
  // The MySQL schema name.
  const std::string& schema() const { return schema_; }
  core::ServerConfig Config() const;
  const core::Paths& paths() const { return paths_; }
  const std::string& root() const { return dir_.path(); }
  // The SQLite file (under the sandbox root).
  std::string SqliteFile() const;
  // The value of dbConfig.db.
  std::string SqlitePrefix() const { return "/var/lib/keelbox/"; }

  Result<std::unique_ptr<Db>> Open(core::Clock& clock) const;

  std::vector<std::string> Tables() const;
  std::vector<ColumnDesc> Columns(const std::string& table) const;
  // Runs a statement directly on the database.
  void Exec(const std::string& sql) const;
  // The first column of the first row, nullopt for NULL or no row.
  std::optional<std::string> Text(const std::string& sql) const;

 private:
  Scratch(Engine engine, std::optional<MysqlServer> server, std::string schema);
  std::string Connect(bool with_schema) const;

  Engine engine_;
  fakes::TempDir dir_{"keelbox-db"};
  core::Paths paths_;
  std::optional<MysqlServer> server_;
  std::string schema_;
};

// A fresh SQLite scratch database opened on `clock`, into `scratch` and `db`; a fatal test
// failure when it cannot be opened. In SetUp:
//   ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
void OpenSqlite(core::Clock& clock, std::unique_ptr<Scratch>& scratch, std::unique_ptr<Db>& db);

// A fixed, whole-millisecond start for manual clocks.
core::Clock::SystemTime TestEpoch();

// Writes a task row in the given status straight into the table (a test failure when it cannot
// be written) and returns its id.
int64_t AddTaskRow(Db& db, std::string_view obj, std::string_view type, std::string_view status,
                   int64_t associated = 0);

}  // namespace keelbox::db::testing
