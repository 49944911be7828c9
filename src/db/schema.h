#pragma once

// Internal to src/db: table creation and column addition.

#include <string>

#include "db/records.h"
#include "db/table_info.h"

namespace keelbox::db::detail {

class Session;

// The declared type of a column on an engine, e.g. "numeric DEFAULT false" (SQLite) or
// "tinyint(1) DEFAULT false" (MySQL).
std::string ColumnDecl(const ColumnInfo& column, Engine engine);
std::string CreateTableSql(const TableInfo& table, Engine engine, bool if_missing = false);

// Brings the tables up to the records, in AllTables() order. SQLite: creates missing tables
// and adds missing columns. MySQL: creates missing tables only. Nothing is dropped; failures
// are not reported (the handle stays in use).
void Migrate(Session& session);

}  // namespace keelbox::db::detail
