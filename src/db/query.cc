/*
 * Checks column names given as text against a table and turns them into parts of a query: ORDER BY
 * text for Query::Order, column indexes for Query::Select. Both stop at the first unknown name
 * with kInvalidArgument, which Query keeps until its final call.
 */
#include "db/query.h"

#include <cctype>

#include "core/text.h"

namespace keelbox::db::detail {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A column name as given, with optional backticks around it.
std::string_view Unquote(std::string_view name) {
  // The length check keeps a lone backtick from counting as both quotes.
  if (name.size() >= 2 && name.front() == '`' && name.back() == '`') {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

}  // namespace

Result<std::string> OrderClause(const TableInfo& table, std::string_view order) {
  std::string out;
  while (true) {
    const size_t comma = order.find(',');
    // Without a comma left, the count is npos and the item is the whole rest.
    std::string_view item = core::text::TrimSpace(order.substr(0, comma));
    std::string_view direction = "ASC";
    const size_t space = item.find_first_of(" \t");
    if (space != std::string_view::npos) {
      // The word is everything after the first blank, so "id desc x" is refused.
      const std::string_view word = core::text::TrimSpace(item.substr(space));
      if (EqualsNoCase(word, "desc")) {
        direction = "DESC";
      } else if (!EqualsNoCase(word, "asc")) {
        return Fail(ErrorKind::kInvalidArgument, "bad order \"" + std::string(order) + "\"");
      }
      item = item.substr(0, space);
    }
    item = Unquote(item);
    // The name is put into the SQL text, not bound, so it must pass this lookup first.
    if (table.Find(item) < 0) {
      return Fail(ErrorKind::kInvalidArgument,
                  "unknown column \"" + std::string(item) + "\" of table " + table.name);
    }
    if (!out.empty()) out += ',';
    out += '`';
    out += item;
    out += "` ";
    out += direction;
    if (comma == std::string_view::npos) break;
    order.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::vector<uint16_t>> ColumnIndexes(const TableInfo& table,
                                            ListRef<std::string_view> names) {
  std::vector<uint16_t> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    const int c = table.Find(Unquote(core::text::TrimSpace(name)));
    if (c < 0) {
      return Fail(ErrorKind::kInvalidArgument,
                  "unknown column \"" + std::string(name) + "\" of table " + table.name);
    }
    // Indexes keep the order of the names given, repeats included.
    out.push_back(static_cast<uint16_t>(c));
  }
  return out;
}

}  // namespace keelbox::db::detail
