/*
 * Runs the same RecordsTest cases with the engine set to SQLite.
 */
#include "records_test.h"

namespace keelbox::db {
INSTANTIATE_TEST_SUITE_P(Sqlite, RecordsTest, ::testing::Values(Engine::kSqlite));
}  // namespace keelbox::db
