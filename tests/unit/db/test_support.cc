/*
 * Creates, opens, inspects and drops the throwaway databases that tests run on. Make prepares the
 * storage for an engine, Open builds the Db under test from the generated Config, and the
 * destructor drops a MySQL schema again. The inspection methods each open a short session of their
 * own, so they see what has been committed and not what a Db still holds in a transaction.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace keelbox::db::testing {
namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// soci throws when a column is read as a type other than the one it reports, so the getter is
// chosen by that type. NULL becomes "", and a double gets six decimals: 1.5 gives "1.500000".
std::string RowText(const soci::row& row, size_t i) {
  if (row.get_indicator(i) == soci::i_null) return {};
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return std::to_string(row.get<int>(i));
    case soci::dt_long_long:
      return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double:
      return std::to_string(row.get<double>(i));
    default:
      return row.get<std::string>(i);
  }
}

}  // namespace

std::optional<MysqlServer> MysqlFromEnv() {
  MysqlServer s{Env("KEELBOX_TEST_MYSQL_HOST"), 0, Env("KEELBOX_TEST_MYSQL_USER"),
                Env("KEELBOX_TEST_MYSQL_PASSWORD")};
  const std::string port = Env("KEELBOX_TEST_MYSQL_PORT");
  // Only the password may be empty, so an account without one can be used.
  if (s.host.empty() || port.empty() || s.user.empty()) return std::nullopt;
  // Throws when the text does not start with a number.
  s.port = std::stoll(port);
  return s;
}

// Fatal assertions can be used only in functions returning void, hence the reference parameters
// for the results.
void OpenSqlite(core::Clock& clock, std::unique_ptr<Scratch>& scratch, std::unique_ptr<Db>& db) {
  scratch = Scratch::Make(Engine::kSqlite);
  ASSERT_NE(scratch, nullptr);
  auto opened = scratch->Open(clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db = std::move(*opened);
}

core::Clock::SystemTime TestEpoch() {
  using namespace std::chrono;
  // 2024-05-01 08:30:15.250 UTC. The 250 ms are not zero, so a stored time that loses its
  // milliseconds no longer compares equal.
  return sys_days(2024y / May / 1) + 8h + 30min + 15s + 250ms;
}

// dir_ is declared before paths_, so the directory already exists when its path is read here.
Scratch::Scratch(Engine engine, std::optional<MysqlServer> server, std::string schema)
    : engine_(engine),
      paths_(dir_.path()),
      server_(std::move(server)),
      schema_(std::move(schema)) {}

std::unique_ptr<Scratch> Scratch::Make(Engine engine) {
  // Shared by all calls in the process, and atomic so that threads get different numbers; the pid
  // keeps test processes running side by side apart.
  static std::atomic<int> counter{0};
  if (engine == Engine::kSqlite) {
    return std::unique_ptr<Scratch>(new Scratch(engine, std::nullopt, ""));
  }
  auto server = MysqlFromEnv();
  if (!server) return nullptr;
  const std::string schema =
      "keelbox_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  // The object exists before the schema does, so if a statement below throws, the destructor still
  // drops what was made.
  auto s = std::unique_ptr<Scratch>(new Scratch(engine, server, schema));
  // Connects without a schema name, as the schema is not there yet.
  soci::session sql(soci::mysql, s->Connect(false));
  // A process that ended without running the destructor can leave its schema behind, and its pid
  // may come round again.
  sql << "DROP DATABASE IF EXISTS `" + schema + "`";
  sql << "CREATE DATABASE `" + schema + "` CHARACTER SET utf8mb4";
  return s;
}

Scratch::~Scratch() {
  if (engine_ == Engine::kMysql) {
    // An exception leaving a destructor ends the program. If the server is gone by now, the schema
    // simply stays.
    try {
      soci::session sql(soci::mysql, Connect(false));
      sql << "DROP DATABASE IF EXISTS `" + schema_ + "`";
    } catch (const std::exception&) {
    }
  }
}

// Valid for MySQL only, where Make has filled server_. The quotes allow a password with spaces.
std::string Scratch::Connect(bool with_schema) const {
  std::string c = "host=" + server_->host + " port=" + std::to_string(server_->port) +
                  " user=" + server_->user + " password='" + server_->password + "'";
  if (with_schema) c += " db=" + schema_;
  return c;
}

core::ServerConfig Scratch::Config() const {
  core::ServerConfig c;
  c.port = 8080;
  if (engine_ == Engine::kSqlite) {
    c.datasource.driver_name = "sqlite3";
    // A bare file name: OpenDb gets the directory separately through SqlitePrefix. SqliteFile
    // joins the same two parts, so the name must match there or inspection would open another
    // file.
    c.datasource.database = "keelbox.db";
  } else {
    c.datasource.driver_name = "mysql";
    c.datasource.host = server_->host;
    c.datasource.port = server_->port;
    c.datasource.database = schema_;
    c.datasource.username = server_->user;
    c.datasource.password = server_->password;
    c.datasource.charset = "utf8mb4";
    c.datasource.loc = "Local";
  }
  return c;
}

std::string Scratch::SqliteFile() const { return paths_.Resolve(SqlitePrefix() + "keelbox.db"); }

Result<std::unique_ptr<Db>> Scratch::Open(core::Clock& clock) const {
  return OpenDb(Config(), SqlitePrefix(), paths_, clock);
}

std::vector<std::string> Scratch::Tables() const {
  std::vector<std::string> out;
  if (engine_ == Engine::kSqlite) {
    soci::session sql(soci::sqlite3, SqliteFile());
    // sqlite_sequence is SQLite's own table for AUTOINCREMENT counters, not part of the schema
    // under test. Ordering by rowid normally gives the order of creation.
    soci::rowset<soci::row> rs = (sql.prepare << "SELECT name FROM sqlite_master WHERE type = "
                                                 "'table' AND name <> 'sqlite_sequence' "
                                                 "ORDER BY rowid");
    for (const auto& r : rs) out.push_back(RowText(r, 0));
  } else {
    soci::session sql(soci::mysql, Connect(true));
    // CREATE_TIME has whole seconds, so tables made within the same second are ordered by name.
    soci::rowset<soci::row> rs =
        (sql.prepare << "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                            schema_ + "' ORDER BY CREATE_TIME, TABLE_NAME");
    for (const auto& r : rs) out.push_back(RowText(r, 0));
  }
  return out;
}

std::vector<ColumnDesc> Scratch::Columns(const std::string& table) const {
  std::vector<ColumnDesc> out;
  if (engine_ == Engine::kSqlite) {
    soci::session sql(soci::sqlite3, SqliteFile());
    soci::rowset<soci::row> rs = (sql.prepare << "PRAGMA table_info(`" + table + "`)");
    for (const auto& r : rs) {
      ColumnDesc c;
      c.name = RowText(r, 1);
      // The pragma spells the standard type names in capitals, whatever the declaration said.
      c.type = RowText(r, 2);
      // tolower is undefined for negative values other than EOF, hence the step through unsigned
      // char.
      for (char& ch : c.type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.default_value = RowText(r, 4);
      c.primary_key = RowText(r, 5) == "1";
      out.push_back(c);
    }
    const auto create = Text("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
    for (auto& c : out) {
      c.auto_increment =
          c.primary_key && create && create->find("AUTOINCREMENT") != std::string::npos;
    }
  } else {
    soci::session sql(soci::mysql, Connect(true));
    soci::rowset<soci::row> rs =
        (sql.prepare << "SELECT COLUMN_NAME, COLUMN_TYPE, COLUMN_DEFAULT, COLUMN_KEY, EXTRA "
                        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                            schema_ + "' AND TABLE_NAME = '" + table +
                            "' ORDER BY ORDINAL_POSITION");
    for (const auto& r : rs) {
      ColumnDesc c;
      c.name = RowText(r, 0);
      c.type = RowText(r, 1);
      c.default_value = RowText(r, 2);
      // MariaDB can report a missing default as the text NULL where MySQL gives a real NULL; both
      // end up empty.
      if (c.default_value == "NULL") c.default_value.clear();
      c.primary_key = RowText(r, 3) == "PRI";
      c.auto_increment = RowText(r, 4).find("auto_increment") != std::string::npos;
      out.push_back(c);
    }
  }
  return out;
}

void Scratch::Exec(const std::string& text) const {
  if (engine_ == Engine::kSqlite) {
    soci::session sql(soci::sqlite3, SqliteFile());
    sql << text;
  } else {
    soci::session sql(soci::mysql, Connect(true));
    sql << text;
  }
}

std::optional<std::string> Scratch::Text(const std::string& text) const {
  // The loop returns in its first pass, so later rows are ignored, and falls through only when
  // there is no row.
  auto read = [&](soci::session& sql) -> std::optional<std::string> {
    soci::rowset<soci::row> rs = (sql.prepare << text);
    for (const auto& r : rs) {
      // Tested before RowText, which would turn NULL into "" and lose the difference.
      if (r.get_indicator(0) == soci::i_null) return std::nullopt;
      return RowText(r, 0);
    }
    return std::nullopt;
  };
  if (engine_ == Engine::kSqlite) {
    soci::session sql(soci::sqlite3, SqliteFile());
    return read(sql);
  }
  soci::session sql(soci::mysql, Connect(true));
  return read(sql);
}

int64_t AddTaskRow(Db& db, std::string_view obj, std::string_view type, std::string_view status,
                   int64_t associated) {
  TaskEntity t;
  t.task_obj = obj;
  t.task_type = type;
  t.status = status;
  t.associated_task_id = associated;
  auto id = db.Create(t);
  // ASSERT cannot be used in a function that returns a value, so a failed insert is recorded as a
  // test failure and the caller gets id 0.
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

}  // namespace keelbox::db::testing
