// Opening the database (SQLite file or MySQL server) and filling the connection pool.
#include <fcntl.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "db/db.h"
#include "db/lock_wait.h"
#include "db/schema.h"
#include "db/session_pool.h"

namespace keelbox::db {
namespace {

constexpr int kPoolSize = 4;

// How long the calling thread waits for a lock on the database file (see SetThreadLockWait).
thread_local int t_lock_wait_ms = kDefaultLockWait.count();

// SQLite's busy handler with the calling thread's limit: SQLite's own pauses (1 ms growing to
// 100 ms) until the waits reach the limit, then SQLITE_BUSY ("database is locked").
int WaitForLock(void*, int attempts) {
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kCount = static_cast<int>(std::size(kPauses));
  int waited = 0;
  for (int i = 0; i < attempts && i < kCount; ++i) waited += kPauses[i];
  if (attempts > kCount) waited += (attempts - kCount) * kPauses[kCount - 1];
  const int limit = t_lock_wait_ms;
  if (waited >= limit) return 0;
  const int pause =
      std::min(attempts < kCount ? kPauses[attempts] : kPauses[kCount - 1], limit - waited);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  return 1;
}

// The statement log of SOCI stays silent (and does not copy every statement text).
class SilentLogger final : public soci::logger_impl {
 public:
  void start_query(const std::string&) override {}

 private:
  soci::logger_impl* do_clone() const override { return new SilentLogger(); }
};

std::string ErrorText(const std::exception& e) {
  if (auto* se = dynamic_cast<const soci::soci_error*>(&e)) return se->get_error_message();
  return e.what();
}

// Creates the missing directories of `dir`, each readable by the owner only; the existing ones
// keep their modes.
Status MakePrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
  if (auto st = MakePrivateDirectories(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrorKind::kIo, "create directory " + dir.string() + ": " +
                                    std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

// Narrows the folder of the database file to the owner when it is the database's own: a folder
// of ours (same owner, no sticky bit) that holds nothing but the file and SQLite's journal files.
// A folder shared with anything else keeps its mode.
void NarrowOwnFolder(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path();
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) {
    return;
  }
  const std::string name = file.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry != name && entry != name + "-wal" && entry != name + "-shm" &&
        entry != name + "-journal") {
      return;
    }
  }
  if (!ec) ::chmod(dir.c_str(), st.st_mode & 0700);
}

// The database holds password digests, the owner key and bucket keys: the file and the WAL and
// shared-memory files SQLite makes beside it (with the file's mode) are the owner's alone, and so
// is the folder made for them. Files and folder of an older start with a wider mode are narrowed.
Status EnsureFile(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (auto st = MakePrivateDirectories(std::filesystem::path(file).parent_path()); !st) {
      return st;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(ErrorKind::kIo, "create " + file + ": " +
                                      std::error_code(errno, std::generic_category()).message());
    }
    ::close(fd);
  }
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(path.c_str(), st.st_mode & 0700);
    }
  }
  NarrowOwnFolder(file);
  return {};
}

// Runs a statement that may answer with a row (PRAGMA journal_mode does).
void SqlitePragma(sqlite_api::sqlite3* db, const char* sql) {
  sqlite_api::sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Reads the schema and takes the write lock (writing nothing): fails with SQLite's reason when
// the file is not a database, cannot be read or written, or another program holds its lock for
// longer than the lock wait. Start-up cannot do its work on such a file.
Status CheckUsable(sqlite_api::sqlite3* db) {
  using namespace sqlite_api;  // NOLINT(build/namespaces): the C API as SOCI includes it
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc == SQLITE_ROW) rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  return Fail(ErrorKind::kDatabase, sqlite3_errmsg(db));
}

Result<std::unique_ptr<detail::Session>> OpenSqliteSession(const std::string& file) {
  // Without "=" SOCI takes the whole text as the file name, blanks included.
  std::string connect = file;
  if (file.find('=') != std::string::npos) {
    if (file.find('"') != std::string::npos) {
      return Fail(ErrorKind::kDatabase, "unusable database file name " + file);
    }
    connect = "db=\"" + file + "\"";
  }
  try {
    auto sql = std::make_unique<soci::session>(soci::sqlite3, connect);
    sql->set_logger(soci::logger(new SilentLogger()));
    auto session = std::make_unique<detail::Session>(Engine::kSqlite, std::move(sql));
    sqlite_api::sqlite3_busy_handler(session->sqlite(), WaitForLock, nullptr);
    // WAL journal, and every commit synced to the disk before it returns (synchronous=FULL):
    // a power cut loses no committed task or account change. NORMAL would sync only at
    // checkpoints and could lose the last commits (the database itself stays consistent).
    SqlitePragma(session->sqlite(), "PRAGMA journal_mode=WAL");
    SqlitePragma(session->sqlite(), "PRAGMA synchronous=FULL");
    // SQLite opens the file only when it first needs to: a file that is no database, cannot be
    // read or is locked by another program would otherwise fail the start's writes one lock
    // wait after another (minutes without an answer) and every later statement.
    if (auto st = CheckUsable(session->sqlite()); !st) return std::unexpected(st.error());
    return session;
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kDatabase, ErrorText(e));
  }
}

// SOCI does not export the type information of its backends (see SqliteHandle); the session is
// known to be a MySQL one here.
__attribute__((no_sanitize("undefined"))) void MarkMysqlSocketCloseOnExec(soci::session& s) {
  MYSQL* conn = static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
  if (conn != nullptr) (void)core::SetCloseOnExec(static_cast<int>(mysql_get_socket(conn)));
}

std::string ConnectValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::unique_ptr<detail::Session>> OpenMysqlSession(const core::DataSourceConfig& ds) {
  std::string connect = "host=" + ConnectValue(ds.host) + " port=" + std::to_string(ds.port) +
                        " db=" + ConnectValue(ds.database) + " user=" + ConnectValue(ds.username) +
                        " password=" + ConnectValue(ds.password);
  if (!ds.charset.empty()) connect += " charset=" + ConnectValue(ds.charset);
  try {
    auto sql = std::make_unique<soci::session>(soci::mysql, connect);
    sql->set_logger(soci::logger(new SilentLogger()));
    // Stored times are UTC on both engines. Each connection (a reconnection too) is marked
    // close-on-exec: the client library opens its socket without it.
    return std::make_unique<detail::Session>(Engine::kMysql, std::move(sql), [](soci::session& s) {
      MarkMysqlSocketCloseOnExec(s);
      s << "SET time_zone = '+00:00'";
    });
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kDatabase, ErrorText(e));
  }
}

using SessionOpener = std::function<Result<std::unique_ptr<detail::Session>>()>;

Result<std::unique_ptr<Db>> OpenPool(Engine engine, core::Clock& clock, const SessionOpener& open) {
  auto backend = std::make_unique<detail::Backend>(engine, clock);
  for (int i = 0; i < kPoolSize; ++i) {
    auto session = open();
    if (!session) return std::unexpected(std::move(session.error()));
    if (i == 0) detail::Migrate(**session);
    backend->Add(std::move(*session));
  }
  return std::make_unique<Db>(std::move(backend));
}

}  // namespace

void SetThreadLockWait(std::chrono::milliseconds limit) {
  t_lock_wait_ms = static_cast<int>(std::max<int64_t>(0, limit.count()));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string MysqlDsn(const core::DataSourceConfig& ds) {
  return ds.username + ":" + ds.password + "@tcp(" + ds.host + ":" + std::to_string(ds.port) +
         ")/" + ds.database + "?charset=" + ds.charset +
         "&parseTime=true&loc=" + QueryEscape(ds.loc);
}

Result<std::unique_ptr<Db>> OpenDb(const core::ServerConfig& config,
                                   const std::string& sqlite_prefix, const core::Paths& paths,
                                   core::Clock& clock) {
  const core::DataSourceConfig& ds = config.datasource;
  const std::string line = "db host is " + ds.host + ",port is " + std::to_string(ds.port) +
                           ",database is " + ds.database + ",username is " + ds.username + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  if (ds.driver_name == "sqlite3") {
    const std::string file = paths.Resolve(sqlite_prefix + ds.database);
    if (auto made = EnsureFile(file); !made) return std::unexpected(std::move(made.error()));
    return OpenPool(Engine::kSqlite, clock, [&] { return OpenSqliteSession(file); });
  }
  if (ds.driver_name == "mysql") {
    return OpenPool(Engine::kMysql, clock, [&] { return OpenMysqlSession(ds); });
  }
  return Fail(ErrorKind::kDatabase, "unknown database driver \"" + ds.driver_name +
                                        "\" (datasource.driverName of the server configuration)");
}

}  // namespace keelbox::db
