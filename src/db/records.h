#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/entities.h"
#include "db/row_codec.h"
#include "db/table_info.h"
#include "db/value.h"

namespace keelbox::db {

enum class Engine { kSqlite, kMysql };

// The message of a read that finds no row; callers test the kind ErrorKind::kNotFound.
inline constexpr std::string_view kRecordNotFound = "record not found";

template <class E>
class Query;

namespace detail {

class Backend;  // the pool of connections (session_pool.h)
class Session;  // one connection and its prepared statements

enum class Op : char {
  kSelect = 'S',
  kCount = 'C',
  kScalar = 'A',
  kInsert = 'I',
  kUpdate = 'U',
  kSoftDelete = 'D',
  kHardDelete = 'X',
  kRaw = 'R',
};

enum class ScalarType : char { kInt = 'i', kDouble = 'd', kText = 's' };

// One statement to run: everything that decides its SQL text. The text is built (and the
// statement prepared) the first time a connection sees a request; later requests of the same
// shape only bind new values.
struct Request {
  Op op = Op::kSelect;
  const TableInfo* table = nullptr;
  std::span<const uint16_t> columns;  // read (select) or written (insert, update) columns
  std::span<const Value> values;      // values of the written columns
  std::string_view where;             // condition with "?" placeholders; empty: every row
  std::string_view order;             // ORDER BY text built from checked column names
  std::string_view expr;              // the scalar expression, or the whole statement (kRaw)
  ScalarType scalar = ScalarType::kInt;
  int64_t limit = -1;     // < 0: no limit
  int64_t offset = -1;    // <= 0: no rows skipped
  bool unscoped = false;  // include soft-deleted rows
};

// Receives each fetched row; a borrowed callable.
class RowSink {
 public:
  template <class F>
  explicit RowSink(F& f)
      : ctx_(&f), fn_([](void* ctx, const Cell* cells) { (*static_cast<F*>(ctx))(cells); }) {}
  void operator()(const Cell* cells) const { fn_(ctx_, cells); }

 private:
  void* ctx_;
  void (*fn_)(void*, const Cell*);
};

}  // namespace detail

// The record conventions, shared by the database handle (Db) and a transaction (Tx).
//
// Conditions are SQL fragments with "?" placeholders ("device_id=?", "task_obj=? and
// task_type=?"); their values are always bound, never pasted into the text. Every read, update
// and delete of a table with the common columns skips soft-deleted rows. Nothing here throws:
// database failures come back as ErrorKind::kDatabase, a read without a row as kNotFound with
// "record not found", a malformed request as kInvalidArgument.
class Records {
 public:
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  Engine engine() const;
  // The clock's current time, as written into created_at/updated_at/deleted_at.
  TimePoint Now() const;

  // Inserts every column but id; sets created_at and updated_at to now, then the new id.
  template <Entity E>
  Result<int64_t> Create(E& record);

  // The row with the lowest (First) or highest (Last) id matching the condition.
  template <Entity E>
  Result<E> First(std::string_view where = {}, Args args = {});
  template <Entity E>
  Result<E> Last(std::string_view where = {}, Args args = {});
  // Every matching row, in table order.
  template <Entity E>
  Result<std::vector<E>> Find(std::string_view where = {}, Args args = {});
  template <Entity E>
  Result<int64_t> Count(std::string_view where = {}, Args args = {});

  // Update given as a record: writes only its non-empty fields (non-zero numbers, true flags,
  // non-empty texts, set optionals and times) plus updated_at; never id, created_at,
  // updated_at or deleted_at from the record. Returns the number of rows matched.
  template <Entity E>
  Result<int64_t> Updates(const E& record, std::string_view where, Args args = {});
  // Update given as a column list: writes exactly these columns, empty values included, plus
  // updated_at. Column names are checked against the table; "id" cannot be written.
  template <Entity E>
  Result<int64_t> UpdateColumns(ColumnValues columns, std::string_view where, Args args = {});
  // Writes every column of the record but id and created_at (by id); a record without an id is
  // created instead.
  template <Entity E>
  Result<int64_t> Save(E& record);

  // Soft deletion: sets deleted_at. Tables without the common columns lose the rows for real.
  template <Entity E>
  Result<int64_t> Delete(std::string_view where, Args args = {});
  // Removes matching rows for real, soft-deleted ones included.
  template <Entity E>
  Result<int64_t> DeletePermanently(std::string_view where, Args args = {});

  // A raw statement ("DELETE FROM friend"); returns the number of rows changed.
  Result<int64_t> Exec(std::string_view sql, Args args = {});

  // A query with several conditions, ordering, paging or chosen columns.
  template <Entity E>
  Query<E> Model();

  // Runs one request; the generic core under the templates above.
  Result<int64_t> Run(const detail::Request& request, Args args, detail::RowSink* sink);

 protected:
  Records(detail::Backend* backend, detail::Session* session)
      : backend_(backend), session_(session) {}
  ~Records() = default;

  detail::Backend* backend_;
  detail::Session* session_;  // set inside a transaction

 private:
  template <class E>
  friend class Query;

  template <Entity E>
  Result<E> FetchOne(const detail::Request& request, Args args);
  // The first or last row by id matching the condition.
  template <Entity E>
  Result<E> FetchEnd(std::string_view where, Args args, bool last);
  template <Entity E>
  Result<std::vector<E>> FetchAll(const detail::Request& request, Args args);
  template <Entity E>
  Result<int64_t> UpdateWith(ColumnValues columns, const detail::Request& base, Args args);
  Result<int64_t> CountRows(const detail::Request& request, Args args);
};

// ---- implementation of the templates ----

template <Entity E>
Result<E> Records::FetchOne(const detail::Request& request, Args args) {
  E out{};
  bool found = false;
  auto read = [&](const detail::Cell* cells) {
    detail::ReadRow(cells, request.columns, out);
    found = true;
  };
  detail::RowSink sink(read);
  auto ran = Run(request, args, &sink);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!found) return Fail(ErrorKind::kNotFound, std::string(kRecordNotFound));
  return out;
}

template <Entity E>
Result<std::vector<E>> Records::FetchAll(const detail::Request& request, Args args) {
  std::vector<E> out;
  auto read = [&](const detail::Cell* cells) {
    detail::ReadRow(cells, request.columns, out.emplace_back());
  };
  detail::RowSink sink(read);
  auto ran = Run(request, args, &sink);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}

template <Entity E>
Result<int64_t> Records::Create(E& record) {
  const TableInfo& t = TableOf<E>();
  if constexpr (std::is_base_of_v<BaseEntity, E>) {
    const TimePoint now = Now();
    record.created_at = now;
    record.updated_at = now;
  }
  std::vector<Value> values;
  values.reserve(t.insertable.size());
  for (uint16_t c : t.insertable) values.push_back(detail::FieldValue(record, c));
  detail::Request r;
  r.op = detail::Op::kInsert;
  r.table = &t;
  r.columns = t.insertable;
  r.values = values;
  auto id = Run(r, {}, nullptr);
  if (!id) return id;
  if constexpr (std::is_base_of_v<BaseEntity, E>) record.id = *id;
  return id;
}

template <Entity E>
Result<E> Records::FetchEnd(std::string_view where, Args args, bool last) {
  const TableInfo& t = TableOf<E>();
  detail::Request r;
  r.table = &t;
  r.columns = t.all;
  r.where = where;
  if (t.id >= 0) r.order = last ? "`id` DESC" : "`id` ASC";
  r.limit = 1;
  return FetchOne<E>(r, args);
}

template <Entity E>
Result<E> Records::First(std::string_view where, Args args) {
  return FetchEnd<E>(where, args, /*last=*/false);
}

template <Entity E>
Result<E> Records::Last(std::string_view where, Args args) {
  return FetchEnd<E>(where, args, /*last=*/true);
}

template <Entity E>
Result<std::vector<E>> Records::Find(std::string_view where, Args args) {
  const TableInfo& t = TableOf<E>();
  detail::Request r;
  r.table = &t;
  r.columns = t.all;
  r.where = where;
  return FetchAll<E>(r, args);
}

template <Entity E>
Result<int64_t> Records::Count(std::string_view where, Args args) {
  detail::Request r;
  r.op = detail::Op::kCount;
  r.table = &TableOf<E>();
  r.where = where;
  return CountRows(r, args);
}

template <Entity E>
Result<int64_t> Records::Updates(const E& record, std::string_view where, Args args) {
  const TableInfo& t = TableOf<E>();
  std::vector<uint16_t> columns;
  std::vector<Value> values;
  for (uint16_t c : t.all) {
    if (static_cast<int>(c) == t.id || static_cast<int>(c) == t.created_at ||
        static_cast<int>(c) == t.updated_at || static_cast<int>(c) == t.deleted_at) {
      continue;
    }
    if (detail::FieldEmpty(record, c)) continue;
    columns.push_back(c);
    values.push_back(detail::FieldValue(record, c));
  }
  detail::Request r;
  r.op = detail::Op::kUpdate;
  r.table = &t;
  r.columns = columns;
  r.values = values;
  r.where = where;
  return Run(r, args, nullptr);
}

template <Entity E>
Result<int64_t> Records::UpdateColumns(ColumnValues columns, std::string_view where, Args args) {
  detail::Request r;
  r.op = detail::Op::kUpdate;
  r.table = &TableOf<E>();
  r.where = where;
  return UpdateWith<E>(columns, r, args);
}

template <Entity E>
Result<int64_t> Records::UpdateWith(ColumnValues columns, const detail::Request& base, Args args) {
  const TableInfo& t = *base.table;
  std::vector<uint16_t> indexes;
  std::vector<Value> values;
  indexes.reserve(columns.size());
  values.reserve(columns.size());
  for (const ColumnValue& cv : columns) {
    const int c = t.Find(cv.column);
    if (c < 0) {
      return Fail(ErrorKind::kInvalidArgument,
                  "unknown column \"" + std::string(cv.column) + "\" of table " + t.name);
    }
    if (c == t.id) return Fail(ErrorKind::kInvalidArgument, "the id column cannot be updated");
    indexes.push_back(static_cast<uint16_t>(c));
    values.push_back(cv.value);
  }
  detail::Request r = base;
  r.columns = indexes;
  r.values = values;
  return Run(r, args, nullptr);
}

template <Entity E>
Result<int64_t> Records::Save(E& record) {
  const TableInfo& t = TableOf<E>();
  if (t.id < 0) {
    return Fail(ErrorKind::kInvalidArgument, "table " + t.name + " has no id to save by");
  }
  if constexpr (std::is_base_of_v<BaseEntity, E>) {
    if (record.id == 0) return Create(record);
    record.updated_at = Now();
    std::vector<uint16_t> columns;
    std::vector<Value> values;
    for (uint16_t c : t.all) {
      if (static_cast<int>(c) == t.id || static_cast<int>(c) == t.created_at) continue;
      columns.push_back(c);
      values.push_back(detail::FieldValue(record, c));
    }
    detail::Request r;
    r.op = detail::Op::kUpdate;
    r.table = &t;
    r.columns = columns;
    r.values = values;
    r.where = "`id` = ?";
    return Run(r, {Value(record.id)}, nullptr);
  }
  return 0;
}

template <Entity E>
Result<int64_t> Records::Delete(std::string_view where, Args args) {
  detail::Request r;
  r.op = detail::Op::kSoftDelete;
  r.table = &TableOf<E>();
  r.where = where;
  return Run(r, args, nullptr);
}

template <Entity E>
Result<int64_t> Records::DeletePermanently(std::string_view where, Args args) {
  detail::Request r;
  r.op = detail::Op::kHardDelete;
  r.table = &TableOf<E>();
  r.where = where;
  r.unscoped = true;
  return Run(r, args, nullptr);
}

}  // namespace keelbox::db
