/*
 * Runs every RecordsTest case with the engine set to MySQL.
 */
#include "records_test.h"

namespace keelbox::db {
INSTANTIATE_TEST_SUITE_P(Mysql, RecordsTest, ::testing::Values(Engine::kMysql));
}  // namespace keelbox::db
