#pragma once

// Reads of the sandbox's SQLite database by the integration tests.

#include <sqlite3.h>

#include <string>

#include "integration/sandbox.h"

namespace keelbox::testing {

// The first column of the first row of a query on the sandbox database; empty without one.
inline std::string SqlText(Sandbox& sb, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sb.Path("/opt/keelbox/data/keelbox.db").c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace keelbox::testing
