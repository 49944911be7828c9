// SQL text of the record requests. Identifiers are quoted with backticks (both engines accept
// them, and "desc" and "index" are keywords); values only ever appear as placeholders.
#include <string>

#include "db/session_pool.h"

namespace keelbox::db::detail {
namespace {

// Appends the name unchanged between backticks, so it must not hold a backtick itself; the names
// passed in below come from TableInfo.
void Quoted(std::string& out, std::string_view name) {
  out += '`';
  out += name;
  out += '`';
}

// Numbers placeholders through a counter the caller owns, so one statement runs :p1, :p2, :p3
// across its SET list, condition, LIMIT and OFFSET. The number is also the position of the value
// in the list that Execute binds.
void Placeholder(std::string& out, int& next) {
  out += ":p";
  out += std::to_string(next++);
}

// Looks strictly before `i`; 0 means that only blanks, or nothing, come before it.
char PrevNonSpace(std::string_view text, size_t i) {
  while (i > 0) {
    --i;
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n') return text[i];
  }
  return 0;
}

char NextNonSpace(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n') return text[i];
  }
  return 0;
}

}  // namespace

// Copies a condition into `out`, turning each "?" outside quotes into numbered placeholders. With
// `next` at 1, "task_type=? and id IN (?)" and the values "x" and the list 7, 8 give
// "task_type=:p1 and id IN (:p2,:p3)" and leave `next` at 4. On an error `out` already holds part
// of the text, so the caller has to drop it.
Status ExpandPlaceholders(std::string_view text, Args args, int& next, std::string& out) {
  size_t used = 0;
  // Holds the opening quote character while inside a quoted part, else 0. A "?" or ':' in there is
  // plain text.
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      out += c;
      // A doubled quote, as in 'it''s', closes here and reopens at the next character, which
      // copies the text correctly.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c == ':') {
      // The connection layer reads ":name" as a placeholder of its own.
      return Fail(ErrorKind::kInvalidArgument, "a condition may not contain ':' outside quotes");
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (used >= args.size()) {
      return Fail(ErrorKind::kInvalidArgument, "more \"?\" than values (" +
                                                   std::to_string(args.size()) + ") in \"" +
                                                   std::string(text) + "\"");
    }
    const Value& v = args[used++];
    if (v.kind() != Value::Kind::kList) {
      Placeholder(out, next);
      continue;
    }
    // "IN (?)" already has its parentheses, while "IN ?" gets them here. In "(?, ?)" the first
    // mark is followed by a comma, so a list there is given its own pair.
    const bool enclosed = PrevNonSpace(text, i) == '(' && NextNonSpace(text, i) == ')';
    if (!enclosed) out += '(';
    // "IN ()" is not valid in standard SQL; "IN (NULL)" is, and it matches no row.
    if (v.list().empty()) out += "NULL";
    for (size_t k = 0; k < v.list().size(); ++k) {
      if (v.list()[k].kind() == Value::Kind::kList) {
        return Fail(ErrorKind::kInvalidArgument, "a list value may not hold lists");
      }
      if (k > 0) out += ',';
      Placeholder(out, next);
    }
    if (!enclosed) out += ')';
  }
  if (quote != 0) {
    return Fail(ErrorKind::kInvalidArgument, "unterminated quote in \"" + std::string(text) + "\"");
  }
  // Too few values were caught in the loop; this catches values left over.
  if (used != args.size()) {
    return Fail(ErrorKind::kInvalidArgument, std::to_string(args.size()) + " values for " +
                                                 std::to_string(used) + " \"?\" in \"" +
                                                 std::string(text) + "\"");
  }
  return {};
}

// Placeholders are numbered in the order they are written: column values, the automatic time,
// condition values, limit, offset. Execute collects its values in that same order, so a clause
// moved here must be moved there too.
Result<std::string> BuildSql(const Request& r, Args args, bool auto_time, bool bind_limit,
                             bool bind_offset) {
  std::string sql;
  int next = 1;
  // Handled before `r.table` is dereferenced, because a raw request may come without a table. Its
  // text gets no soft-delete filter, order or limit.
  if (r.op == Op::kRaw) {
    auto ok = ExpandPlaceholders(r.expr, args, next, sql);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return sql;
  }
  const TableInfo& t = *r.table;
  // Stays true for every operation that takes a WHERE clause; only an insert clears it.
  bool filtered = true;
  switch (r.op) {
    case Op::kSelect:
      sql += "SELECT ";
      for (size_t k = 0; k < r.columns.size(); ++k) {
        if (k > 0) sql += ',';
        Quoted(sql, t.columns[r.columns[k]].name);
      }
      sql += " FROM ";
      Quoted(sql, t.name);
      break;
    case Op::kCount:
      sql += "SELECT COUNT(*) FROM ";
      Quoted(sql, t.name);
      break;
    case Op::kScalar:
      sql += "SELECT ";
      sql += r.expr;
      sql += " FROM ";
      Quoted(sql, t.name);
      break;
    case Op::kInsert:
      sql += "INSERT INTO ";
      Quoted(sql, t.name);
      sql += " (";
      for (size_t k = 0; k < r.columns.size(); ++k) {
        if (k > 0) sql += ',';
        Quoted(sql, t.columns[r.columns[k]].name);
      }
      sql += ") VALUES (";
      for (size_t k = 0; k < r.columns.size(); ++k) {
        if (k > 0) sql += ',';
        Placeholder(sql, next);
      }
      sql += ')';
      filtered = false;
      break;
    case Op::kUpdate:
      // With `auto_time` an update without columns is still valid, since it sets the update time
      // alone.
      if (r.columns.empty() && !auto_time) {
        return Fail(ErrorKind::kInvalidArgument, "no columns to update in table " + t.name);
      }
      sql += "UPDATE ";
      Quoted(sql, t.name);
      sql += " SET ";
      for (size_t k = 0; k < r.columns.size(); ++k) {
        if (k > 0) sql += ',';
        Quoted(sql, t.columns[r.columns[k]].name);
        sql += '=';
        Placeholder(sql, next);
      }
      if (auto_time) {
        if (!r.columns.empty()) sql += ',';
        Quoted(sql, t.columns[t.updated_at].name);
        sql += '=';
        Placeholder(sql, next);
      }
      break;
    case Op::kSoftDelete:
      // A table without a deletion time column loses the row for real; otherwise the row stays and
      // is only stamped.
      if (t.soft_delete()) {
        sql += "UPDATE ";
        Quoted(sql, t.name);
        sql += " SET ";
        Quoted(sql, t.columns[t.deleted_at].name);
        sql += '=';
        Placeholder(sql, next);
      } else {
        sql += "DELETE FROM ";
        Quoted(sql, t.name);
      }
      break;
    case Op::kHardDelete:
      sql += "DELETE FROM ";
      Quoted(sql, t.name);
      break;
    case Op::kRaw:
      break;
  }
  if (filtered) {
    // Hides soft-deleted rows unless the request asks for them. The caller's condition goes in
    // parentheses because AND binds tighter than OR: without them, "a=1 or b=2" would let deleted
    // rows with b=2 through.
    const bool scoped = t.soft_delete() && !r.unscoped;
    if (scoped || !r.where.empty()) sql += " WHERE ";
    if (scoped) sql += "`deleted_at` IS NULL";
    if (!r.where.empty()) {
      if (scoped) sql += " AND ";
      sql += '(';
      auto ok = ExpandPlaceholders(r.where, args, next, sql);
      if (!ok) return std::unexpected(std::move(ok.error()));
      sql += ')';
    } else if (!args.empty()) {
      return Fail(ErrorKind::kInvalidArgument, "values given without a condition");
    }
  }
  if (r.op == Op::kSelect && !r.order.empty()) {
    sql += " ORDER BY ";
    sql += r.order;
  }
  if (bind_limit) {
    sql += " LIMIT ";
    Placeholder(sql, next);
  }
  if (bind_offset) {
    sql += " OFFSET ";
    Placeholder(sql, next);
  }
  return sql;
}

}  // namespace keelbox::db::detail
