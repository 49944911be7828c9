/*
 * Builds the table descriptions from which SQL text and bindings are made. MakeTableInfo turns a
 * column list into index lists and the positions of the common columns, looking them up with Find.
 * TableOf keeps each result as a static, and AllTables collects the addresses of those statics, so
 * its pointers stay valid while the program runs.
 */
#include "db/table_info.h"

namespace keelbox::db {

int TableInfo::Find(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

namespace detail {

TableInfo MakeTableInfo(std::string_view table, std::vector<ColumnInfo> columns) {
  TableInfo t;
  t.name = std::string(table);
  t.columns = std::move(columns);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const auto idx = static_cast<uint16_t>(i);
    t.all.push_back(idx);
    // Inserts leave the primary key to the engine.
    if (!t.columns[i].primary_key) t.insertable.push_back(idx);
  }
  t.id = t.Find("id");
  // An "id" column that is not the primary key does not count, which also switches off soft
  // deletion below.
  if (t.id >= 0 && !t.columns[t.id].primary_key) t.id = -1;
  // The common columns come as a set; a table either has all of them or none.
  const int deleted = t.Find("deleted_at");
  if (t.id >= 0 && deleted >= 0) {
    t.created_at = t.Find("created_at");
    t.updated_at = t.Find("updated_at");
    t.deleted_at = deleted;
  }
  return t;
}

}  // namespace detail

const std::vector<const TableInfo*>& AllTables() {
  static const std::vector<const TableInfo*> tables = {
      &TableOf<AccountEntity>(),
      &TableOf<CrestEntity>(),
      &TableOf<ServiceEntity>(),
      &TableOf<TaskEntity>(),
      &TableOf<BindEntity>(),
      &TableOf<StorageAccessInfoEntity>(),
      &TableOf<MinerRegisterEntity>(),
      &TableOf<VersionEntity>(),
      &TableOf<AppEntity>(),
      &TableOf<AppVersionEntity>(),
      &TableOf<AppSecEntity>(),
      &TableOf<NetEntity>(),
      &TableOf<DiskEntity>(),
      &TableOf<FriendEntity>(),
      &TableOf<HcEntity>(),
      &TableOf<WalletAccountEntity>(),
      &TableOf<StoragePoolEntity>(),
      &TableOf<CrestWalletEntity>(),
      &TableOf<StakeMinerEntity>(),
  };
  return tables;
}

}  // namespace keelbox::db
