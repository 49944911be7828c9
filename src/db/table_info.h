#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/entities.h"

namespace keelbox::db {

// The engine-independent description of one table, built once per record type from its
// Columns() list.
struct ColumnInfo {
  std::string name;
  ColumnType type;
  bool nullable = false;
  bool primary_key = false;
  std::string default_sql;
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  int id = -1;  // index of each common column, -1 when the table has none
  int created_at = -1;
  int updated_at = -1;
  int deleted_at = -1;
  std::vector<uint16_t> all;         // every column, in order
  std::vector<uint16_t> insertable;  // every column but the primary key

  bool soft_delete() const { return deleted_at >= 0; }
  // Index of the column with that exact name, or -1.
  int Find(std::string_view column) const;
};

namespace detail {
TableInfo MakeTableInfo(std::string_view table, std::vector<ColumnInfo> columns);

template <class E>
TableInfo BuildTableInfo() {
  static constexpr auto kFields = E::Columns();
  std::vector<ColumnInfo> columns;
  columns.reserve(kFields.size());
  for (const auto& f : kFields) {
    columns.push_back(ColumnInfo{std::string(f.name), f.type, f.nullable, f.primary_key,
                                 std::string(f.default_sql)});
  }
  return MakeTableInfo(E::kTable, std::move(columns));
}
}  // namespace detail

template <class E>
const TableInfo& TableOf() {
  static const TableInfo info = detail::BuildTableInfo<E>();
  return info;
}

// The 19 tables in the order they are created.
const std::vector<const TableInfo*>& AllTables();

}  // namespace keelbox::db
