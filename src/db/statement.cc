// Runs record requests on one connection. Each request shape (operation, table, columns,
// condition text, order and the kinds of its values) is prepared once per connection and kept;
// later requests of the same shape refill the bound buffers and execute again.
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "db/session_pool.h"
#include "db/time_text.h"

namespace keelbox::db::detail {
namespace {

// Keeps neighbouring parts of a statement key apart: condition "a" with order "b" must not give
// the same key as condition "ab" with no order.
constexpr char kSep = '\x1f';

// 'n' null, 'i' integer or flag, 'd' real, 's' text or time; 0 for a list.
char KindOf(const Value& v) {
  // The letter decides which buffer of a UseSlot is bound, so it has to agree with the member Fill
  // writes for the same kind.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 'n';
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      return 'i';
    case Value::Kind::kDouble:
      return 'd';
    case Value::Kind::kText:
    case Value::Kind::kTime:
      return 's';
    case Value::Kind::kList:
      return 0;
  }
  return 0;
}

void Fill(UseSlot& slot, const Value& v, Engine engine) {
  // Slots are reused, so a null left by the previous run must be cleared before the new value is
  // set.
  slot.ind = soci::i_ok;
  switch (v.kind()) {
    case Value::Kind::kNull:
      slot.ind = soci::i_null;
      break;
    case Value::Kind::kInt:
      slot.i = v.int_value();
      break;
    case Value::Kind::kBool:
      slot.i = v.bool_value() ? 1 : 0;
      break;
    case Value::Kind::kDouble:
      slot.d = v.double_value();
      break;
    case Value::Kind::kText:
      slot.s.assign(v.text());
      break;
    case Value::Kind::kTime:
      slot.s = FormatTime(v.time(), engine == Engine::kSqlite);
      break;
    case Value::Kind::kList:
      break;
  }
}

// Column types other than integers and flags, times among them, are fetched as text; 'd' arises
// only from a scalar request.
char IntoKind(ColumnType type) {
  return type == ColumnType::kInteger || type == ColumnType::kFlag ? 'i' : 's';
}

// The result column kinds of a request.
void IntoKinds(const Request& r, std::string& kinds) {
  kinds.clear();
  switch (r.op) {
    case Op::kSelect:
      // Follows the order of BuildSql's SELECT list, so cell j belongs to `r.columns[j]`.
      for (uint16_t c : r.columns) kinds += IntoKind(r.table->columns[c].type);
      break;
    case Op::kCount:
      kinds += 'i';
      break;
    case Op::kScalar:
      kinds += static_cast<char>(r.scalar);
      break;
    // Writes and raw statements have no result cells.
    default:
      break;
  }
}

// Builds a statement whose buffers live as long as it does. One letter per bound value and per
// result column picks the typed buffer; the buffers are attached by position, so the letters must
// follow the order of the placeholders and of the SELECT list.
std::unique_ptr<Prepared> Prepare(Session& s, const std::string& sql, std::string_view use_kinds,
                                  std::string_view into_kinds) {
  auto p = std::make_unique<Prepared>(s.sql());
  // Sized once: the statement keeps pointers into these buffers.
  p->uses.resize(use_kinds.size());
  p->use_kinds.assign(use_kinds.begin(), use_kinds.end());
  p->cells.resize(into_kinds.size());
  p->inds.resize(into_kinds.size(), soci::i_null);
  for (size_t j = 0; j < into_kinds.size(); ++j) {
    Cell& c = p->cells[j];
    switch (into_kinds[j]) {
      case 'i':
        p->st.exchange(soci::into(c.i, p->inds[j]));
        break;
      case 'd':
        p->st.exchange(soci::into(c.d, p->inds[j]));
        break;
      default:
        p->st.exchange(soci::into(c.s, p->inds[j]));
        break;
    }
  }
  for (size_t k = 0; k < use_kinds.size(); ++k) {
    UseSlot& u = p->uses[k];
    switch (use_kinds[k]) {
      case 'd':
        p->st.exchange(soci::use(u.d, u.ind));
        break;
      case 's':
        p->st.exchange(soci::use(u.s, u.ind));
        break;
      default:  // 'i' and 'n'
        p->st.exchange(soci::use(u.i, u.ind));
        break;
    }
  }
  // SOCI expects this order once the buffers are attached: allocate, prepare the text, then bind.
  p->st.alloc();
  p->st.prepare(sql);
  p->st.define_and_bind();
  return p;
}

std::string ErrorText(const std::exception& e) {
  // SOCI's what() can add context about the statement; this takes the bare message.
  if (auto* se = dynamic_cast<const soci::soci_error*>(&e)) return se->get_error_message();
  return e.what();
}

}  // namespace

// Collects the values to bind, derives a key from the request's shape, finds or prepares the
// statement for it, fills the buffers and runs it. Returns the number of rows for reads, the new
// id for an insert and the affected rows for the rest. Exceptions from SOCI end here as kDatabase
// errors.
Result<int64_t> Execute(Session& s, const Request& r, Args args, RowSink* sink, TimePoint now) {
  const TableInfo* t = r.table;
  // An update that names the update time itself keeps the caller's value; otherwise `now` is
  // added. A soft delete uses `now` as the deletion time.
  const bool auto_time = t != nullptr && t->soft_delete() &&
                         ((r.op == Op::kUpdate &&
                           std::find(r.columns.begin(), r.columns.end(),
                                     static_cast<uint16_t>(t->updated_at)) == r.columns.end()) ||
                          r.op == Op::kSoftDelete);
  const bool bind_limit = r.op == Op::kSelect && (r.limit >= 0 || r.offset > 0);
  const bool bind_offset = r.op == Op::kSelect && r.offset > 0;
  const Value now_value(now);
  // SQLite has no OFFSET without a LIMIT, so an offset of 20 with no limit is sent as LIMIT
  // 9223372036854775807 OFFSET 20. A negative limit means none, while 0 is a real limit.
  const Value limit_value(r.limit >= 0 ? r.limit : std::numeric_limits<int64_t>::max());
  const Value offset_value(r.offset);

  // The bound values, in placeholder order.
  std::vector<const Value*>& flat = s.flat;
  // The session keeps this vector to reuse its storage. The pointers refer to the request, the
  // arguments and locals of this call, so they are valid only until it returns.
  flat.clear();
  for (const Value& v : r.values) {
    if (v.kind() == Value::Kind::kList) {
      return Fail(ErrorKind::kInvalidArgument, "a list cannot be written into a column");
    }
    flat.push_back(&v);
  }
  // Sits between column and condition values, as in the text: an update of two columns with "id=?"
  // uses :p1 and :p2 for the columns, :p3 for the time and :p4 for the id.
  if (auto_time) flat.push_back(&now_value);
  std::string& key = s.key;
  key.clear();
  key += static_cast<char>(r.op);
  // The address stands for the table; TableOf keeps one static description per record type, so it
  // does not change while the program runs.
  key.append(reinterpret_cast<const char*>(&t), sizeof t);
  key.append(reinterpret_cast<const char*>(r.columns.data()), r.columns.size_bytes());
  key += kSep;
  for (const Value& a : args) {
    if (a.kind() == Value::Kind::kList) {
      // The length belongs in the key because it shapes the text: for "a IN (?) and b IN (?)",
      // lists of 1 and 2 integers have the same kinds as lists of 2 and 1, but need different SQL.
      const uint32_t n = static_cast<uint32_t>(a.list().size());
      key += 'L';
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      for (const Value& e : a.list()) flat.push_back(&e);
    } else {
      flat.push_back(&a);
    }
  }
  if (bind_limit) flat.push_back(&limit_value);
  if (bind_offset) flat.push_back(&offset_value);
  key += kSep;
  const size_t kinds_at = key.size();
  for (const Value* v : flat) {
    const char k = KindOf(*v);
    if (k == 0) return Fail(ErrorKind::kInvalidArgument, "a list value may not hold lists");
    key += k;
  }
  const size_t kinds_end = key.size();
  key += kSep;
  key += r.where;
  key += kSep;
  key += r.order;
  key += kSep;
  key += r.expr;
  key += kSep;
  key += static_cast<char>(r.scalar);
  key += r.unscoped ? 'U' : '-';

  // Stays null until a statement is found or added, so the handler below forgets nothing when
  // building or preparing fails.
  Prepared* p = nullptr;
  try {
    p = s.FindStatement(key);
    if (p == nullptr) {
      auto sql = BuildSql(r, args, auto_time, bind_limit, bind_offset);
      if (!sql) return std::unexpected(std::move(sql.error()));
      std::string into_kinds;
      IntoKinds(r, into_kinds);
      // Points into `key`, which must not change before Prepare has copied the kinds.
      const std::string_view use_kinds(key.data() + kinds_at, kinds_end - kinds_at);
      p = s.AddStatement(key, Prepare(s, *sql, use_kinds, into_kinds));
    }
    // The kinds are part of the key, so slot k was bound to the very buffer that Fill writes for
    // value k.
    for (size_t k = 0; k < flat.size(); ++k) Fill(p->uses[k], *flat[k], s.engine());

    int64_t rows = 0;
    // Passing true also fetches the first row, so the loop handles a row before it calls fetch().
    bool got = p->st.execute(true);
    while (got) {
      for (size_t j = 0; j < p->cells.size(); ++j) p->cells[j].null = p->inds[j] == soci::i_null;
      ++rows;
      // The next fetch overwrites the same cells, so the sink must take what it needs during the
      // call.
      if (sink != nullptr) (*sink)(p->cells.data());
      got = p->st.fetch();
    }
    switch (r.op) {
      case Op::kSelect:
      case Op::kCount:
      case Op::kScalar:
        return rows;
      case Op::kInsert: {
        // Without an integer id of its own the table has no new id to report.
        if (t->id < 0) return 0;
        if (s.sqlite() != nullptr)
          return static_cast<int64_t>(sqlite_api::sqlite3_last_insert_rowid(s.sqlite()));
        long long id = 0;
        s.sql().get_last_insert_id(t->name, id);
        return static_cast<int64_t>(id);
      }
      default:
        return static_cast<int64_t>(p->st.get_affected_rows());
    }
  } catch (const std::exception& e) {
    // Read before anything else uses the connection, since a later call could replace the code.
    if (s.sqlite() != nullptr) s.last_failure = sqlite_api::sqlite3_extended_errcode(s.sqlite());
    // A statement that failed half-way is not trusted again: prepare it afresh next time.
    if (p != nullptr) s.ForgetStatement(key);
    return Fail(ErrorKind::kDatabase, ErrorText(e));
  }
}

}  // namespace keelbox::db::detail
