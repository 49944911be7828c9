/*
 * Creates the record tables and, on SQLite, adds columns that existing tables lack. Migrate
 * chooses the engine's path; both build their SQL with CreateTableSql, which takes each column's
 * type from ColumnDecl. Failures are passed over, so one bad statement does not stop the tables
 * after it.
 */
#include "db/schema.h"

#include <soci/sqlite3/soci-sqlite3.h>
#include <strings.h>

#include <vector>

#include "db/session_pool.h"

namespace keelbox::db::detail {
namespace {

using namespace sqlite_api;  // NOLINT(build/namespaces): the C API as SOCI includes it

std::string_view TypeName(ColumnType type, Engine engine) {
  const bool sqlite = engine == Engine::kSqlite;
  switch (type) {
    case ColumnType::kInteger:
      return sqlite ? "integer" : "bigint";
    case ColumnType::kText:
      return sqlite ? "text" : "longtext";
    case ColumnType::kFlag:
      return sqlite ? "numeric" : "tinyint(1)";
    case ColumnType::kTimestamp:
      return sqlite ? "datetime" : "datetime(3) NULL";
  }
  return "text";
}

bool SqliteExec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns the table's column names. SQLite reports no rows and no error for an unknown table, so
// an empty list means the table is missing. A failed prepare looks the same to the caller.
std::vector<std::string> SqliteColumns(sqlite3* db, const std::string& table) {
  std::vector<std::string> names;
  const std::string sql = "PRAGMA table_info(`" + table + "`)";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return names;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Column 1 of a table_info row holds the name; column 0 is the position.
    const unsigned char* name = sqlite3_column_text(st, 1);
    if (name != nullptr) names.emplace_back(reinterpret_cast<const char*>(name));
  }
  sqlite3_finalize(st);
  return names;
}

void MigrateSqlite(sqlite3* db) {
  for (const TableInfo* t : AllTables()) {
    const std::vector<std::string> existing = SqliteColumns(db, t->name);
    if (existing.empty()) {
      // This text has no IF NOT EXISTS, so if the list was empty because of a failed read, SQLite
      // refuses the statement and the existing table stays as it is.
      SqliteExec(db, CreateTableSql(*t, Engine::kSqlite));
      continue;
    }
    for (const ColumnInfo& c : t->columns) {
      bool present = false;
      for (const std::string& name : existing) {
        // SQLite column names ignore case: with `Name` present, adding `name` would be refused as
        // a duplicate.
        if (strcasecmp(name.c_str(), c.name.c_str()) == 0) present = true;
      }
      if (!present) {
        SqliteExec(db, "ALTER TABLE `" + t->name + "` ADD COLUMN `" + c.name + "` " +
                           ColumnDecl(c, Engine::kSqlite));
      }
    }
  }
}

void MigrateMysql(soci::session& sql) {
  for (const TableInfo* t : AllTables()) {
    // The try sits inside the loop because SOCI throws on failure; around the loop, one failing
    // table would keep the later ones from being created.
    try {
      sql << CreateTableSql(*t, Engine::kMysql, /*if_missing=*/true);
    } catch (const std::exception&) {
      // Left to the statements that use the table to report.
    }
  }
}

}  // namespace

std::string ColumnDecl(const ColumnInfo& column, Engine engine) {
  if (column.primary_key) {
    // SQLite accepts AUTOINCREMENT only on a column declared exactly integer PRIMARY KEY.
    // Returning here also leaves out the column's default.
    return engine == Engine::kSqlite ? "integer PRIMARY KEY AUTOINCREMENT"
                                     : "bigint AUTO_INCREMENT PRIMARY KEY";
  }
  std::string decl(TypeName(column.type, engine));
  if (!column.default_sql.empty()) {
    decl += " DEFAULT ";
    decl += column.default_sql;
  }
  return decl;
}

// Columns keep the table's order. On SQLite, a key `id` and a text `note` without default in table
// `t` give CREATE TABLE `t` (`id` integer PRIMARY KEY AUTOINCREMENT,`note` text).
std::string CreateTableSql(const TableInfo& table, Engine engine, bool if_missing) {
  std::string sql = if_missing ? "CREATE TABLE IF NOT EXISTS `" : "CREATE TABLE `";
  sql += table.name;
  sql += "` (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += '`';
    sql += table.columns[i].name;
    sql += "` ";
    sql += ColumnDecl(table.columns[i], engine);
  }
  sql += ')';
  return sql;
}

void Migrate(Session& session) {
  if (session.sqlite() != nullptr) {
    MigrateSqlite(session.sqlite());
  } else {
    MigrateMysql(session.sql());
  }
}

}  // namespace keelbox::db::detail
