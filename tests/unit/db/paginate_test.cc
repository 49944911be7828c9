#include "db/paginate.h"

#include <gtest/gtest.h>

namespace keelbox::db {
namespace {

TEST(PaginateTest, TurnsQueryTextsIntoLimitAndOffset) {
  struct Case {
    const char* number;
    const char* size;
    Page want;
  } cases[] = {
      {"1", "10", {10, 0}},
      {"3", "5", {5, 10}},
      {"x", "0", {10, 0}},   // not a number, zero size
      {"0", "-4", {10, 0}},  // page 0 is page 1; negative size becomes 10
      {"", "", {10, 0}},
      {"2", "abc", {10, 10}},
      {"+2", "20", {20, 20}},
      {" 2", "5", {5, 0}},  // blanks make it not a number
      {"2.0", "5", {5, 0}},
      {"-1", "5", {5, -10}},  // negative: nothing skipped when applied
      {"99999999999999999999", "5", {5, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Paginate(c.number, c.size), c.want) << "'" << c.number << "' '" << c.size << "'";
  }
}

}  // namespace
}  // namespace keelbox::db
