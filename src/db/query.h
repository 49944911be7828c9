#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "db/paginate.h"
#include "db/records.h"

namespace keelbox::db {

namespace detail {
// "id desc, created_at" -> "`id` DESC,`created_at` ASC"; unknown columns are refused.
Result<std::string> OrderClause(const TableInfo& table, std::string_view order);
Result<std::vector<uint16_t>> ColumnIndexes(const TableInfo& table,
                                            ListRef<std::string_view> names);
}  // namespace detail

// A query over one table built step by step:
//   db.Model<AccountEntity>().Where("username like ?", {"%" + name + "%"})
//       .Paginate(Paginate(number, size)).Find();
// Conditions given to Where are joined with AND; their values are always bound. Order and
// Select take column names, checked against the table. A malformed order or column name makes
// the final call fail with kInvalidArgument.
template <class E>
class Query {
 public:
  explicit Query(Records& records) : records_(&records) {}

  Query& Where(std::string_view condition, Args args = {}) {
    if (!where_.empty()) where_ += " AND ";
    where_ += '(';
    where_ += condition;
    where_ += ')';
    args_.insert(args_.end(), args.begin(), args.end());
    return *this;
  }
  // Column names, each optionally followed by "asc" or "desc", separated by commas.
  Query& Order(std::string_view order) {
    auto clause = detail::OrderClause(Table(), order);
    if (!clause) return Failed(std::move(clause.error()));
    if (!order_.empty()) order_ += ',';
    order_ += *clause;
    return *this;
  }
  // Reads only these columns; the other members keep their defaults.
  Query& Select(ListRef<std::string_view> columns) {
    auto indexes = detail::ColumnIndexes(Table(), columns);
    if (!indexes) return Failed(std::move(indexes.error()));
    select_ = std::move(*indexes);
    return *this;
  }
  Query& Limit(int64_t limit) {
    limit_ = limit;
    return *this;
  }
  Query& Offset(int64_t offset) {
    offset_ = offset;
    return *this;
  }
  Query& Paginate(Page page) {
    limit_ = page.limit;
    offset_ = page.offset;
    return *this;
  }
  // Soft-deleted rows are included.
  Query& Unscoped() {
    unscoped_ = true;
    return *this;
  }

  Result<std::vector<E>> Find() {
    if (error_) return std::unexpected(*error_);
    return records_->template FetchAll<E>(Build(detail::Op::kSelect, order_), args_);
  }
  Result<E> First() { return One("`id` ASC"); }
  Result<E> Last() { return One("`id` DESC"); }
  // One row without any ordering.
  Result<E> Take() {
    if (error_) return std::unexpected(*error_);
    detail::Request r = Build(detail::Op::kSelect, order_);
    r.limit = 1;
    r.offset = -1;
    return records_->template FetchOne<E>(r, args_);
  }
  // Number of matching rows; limit and offset do not apply.
  Result<int64_t> Count() {
    if (error_) return std::unexpected(*error_);
    detail::Request r = Build(detail::Op::kCount, {});
    r.limit = -1;
    r.offset = -1;
    return records_->CountRows(r, args_);
  }
  // The value of an aggregate over the matching rows, e.g. Scalar<double>("SUM(CAST(space AS
  // FLOAT))"); nullopt when it is NULL. The expression is SQL text and must be a constant of
  // the program, never outside input.
  template <class T>
  requires(
      std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
      std::is_same_v<T, std::string>) Result<std::optional<T>> Scalar(std::string_view expression) {
    if (error_) return std::unexpected(*error_);
    detail::Request r = Build(detail::Op::kScalar, {});
    r.limit = -1;
    r.offset = -1;
    r.expr = expression;
    if constexpr (std::is_same_v<T, int64_t>) {
      r.scalar = detail::ScalarType::kInt;
    } else if constexpr (std::is_same_v<T, double>) {
      r.scalar = detail::ScalarType::kDouble;
    } else {
      r.scalar = detail::ScalarType::kText;
    }
    std::optional<T> out;
    auto read = [&](const detail::Cell* cells) {
      if (cells[0].null) return;
      if constexpr (std::is_same_v<T, int64_t>) {
        out = cells[0].i;
      } else if constexpr (std::is_same_v<T, double>) {
        out = cells[0].d;
      } else {
        out = cells[0].s;
      }
    };
    detail::RowSink sink(read);
    auto ran = records_->Run(r, args_, &sink);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  Result<int64_t> Updates(const E& record) {
    if (error_) return std::unexpected(*error_);
    return records_->Updates<E>(record, where_, args_);
  }
  Result<int64_t> UpdateColumns(ColumnValues columns) {
    if (error_) return std::unexpected(*error_);
    return records_->UpdateColumns<E>(columns, where_, args_);
  }
  Result<int64_t> Delete() {
    if (error_) return std::unexpected(*error_);
    detail::Request r = Build(detail::Op::kSoftDelete, {});
    r.limit = -1;
    r.offset = -1;
    return records_->Run(r, args_, nullptr);
  }

 private:
  static const TableInfo& Table() { return TableOf<E>(); }

  Query& Failed(Error error) {
    if (!error_) error_ = std::move(error);
    return *this;
  }

  detail::Request Build(detail::Op op, std::string_view order) const {
    detail::Request r;
    r.op = op;
    r.table = &Table();
    r.columns = select_.empty() ? std::span<const uint16_t>(Table().all)
                                : std::span<const uint16_t>(select_);
    r.where = where_;
    r.order = order;
    r.limit = limit_;
    r.offset = offset_;
    r.unscoped = unscoped_;
    return r;
  }

  Result<E> One(std::string_view id_order) {
    if (error_) return std::unexpected(*error_);
    std::string order = order_;
    if (Table().id >= 0) {
      if (!order.empty()) order += ',';
      order += id_order;
    }
    detail::Request r = Build(detail::Op::kSelect, order);
    r.limit = 1;
    return records_->template FetchOne<E>(r, args_);
  }

  Records* records_;
  std::string where_;
  std::vector<Value> args_;
  std::string order_;
  std::vector<uint16_t> select_;
  int64_t limit_ = -1;
  int64_t offset_ = -1;
  bool unscoped_ = false;
  std::optional<Error> error_;
};

template <Entity E>
Query<E> Records::Model() {
  return Query<E>(*this);
}

}  // namespace keelbox::db
