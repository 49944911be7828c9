/*
 * Turns two query-string texts into a row limit and offset, replacing unusable input with defaults
 * instead of failing: "3" and "20" give limit 20, offset 40.
 */
#include "db/paginate.h"

#include <charconv>
#include <limits>
#include <optional>

namespace keelbox::db {
namespace {

// A decimal integer with an optional sign and nothing else around it.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this check "+-5" would pass as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Page Paginate(std::string_view page_number, std::string_view page_size) {
  int64_t size = ParseInt(page_size).value_or(0);
  if (size <= 0) size = 10;
  int64_t number = ParseInt(page_number).value_or(0);
  if (number == 0) number = 1;
  Page page;
  page.limit = size;
  int64_t offset = 0;
  if (__builtin_sub_overflow(number, int64_t{1}, &offset) ||
      __builtin_mul_overflow(offset, size, &offset)) {
    // An overflowing offset saturates: -1 skips no rows, the maximum skips as many as an int64_t
    // can express.
    offset = number < 0 ? -1 : std::numeric_limits<int64_t>::max();
  }
  page.offset = offset;
  return page;
}

}  // namespace keelbox::db
