/*
 * Gives parameterised tests a new database for the engine they run on, opened on a manual clock,
 * and closes it before the storage behind it is removed. Engine values are printed by name in test
 * output.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "core/clock.h"
#include "db/db.h"
#include "test_support.h"

namespace keelbox::db {

inline void PrintTo(Engine engine, std::ostream* os) {
  *os << (engine == Engine::kSqlite ? "sqlite" : "mysql");
}

// A freshly opened database on the engine of the test parameter.
class RecordsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    scratch_ = testing::Scratch::Make(GetParam());
    // Make returns null for MySQL when no server is configured. GTEST_SKIP also returns from
    // SetUp, so the null pointer is not used below.
    if (scratch_ == nullptr) GTEST_SKIP() << testing::kNoMysql;
    auto db = scratch_->Open(clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::move(*db);
  }
  void TearDown() override { db_.reset(); }

  Engine engine() const { return GetParam(); }

  core::ManualClock clock_{testing::TestEpoch()};
  std::unique_ptr<testing::Scratch> scratch_;
  std::unique_ptr<Db> db_;
};

}  // namespace keelbox::db
