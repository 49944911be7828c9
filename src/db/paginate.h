#pragma once

#include <cstdint>
#include <string_view>

namespace keelbox::db {

// A page of a list: at most `limit` rows after skipping `offset` (a negative offset skips none).
struct Page {
  int64_t limit = 10;
  int64_t offset = 0;

  friend bool operator==(const Page&, const Page&) = default;
};

// The page for the query-string texts "pageNumber" and "pageSize": a size that is not a
// number, 0 or negative becomes 10; a number that is not a number, or 0, becomes 1; the offset
// is size x (number - 1).
Page Paginate(std::string_view page_number, std::string_view page_size);

}  // namespace keelbox::db
