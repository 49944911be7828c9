/*
 * Checks how the wallet account, the wallet registration and the device id are kept in the
 * database. Each test gets a fresh SQLite database and key directory from the fixture, and state
 * passes between calls through those two alone, since the dependencies are built anew for each
 * call.
 */
#include "wallet/wallet_account.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.h"
#include "unit/db/test_support.h"

namespace keelbox::wallet {
namespace {

class WalletAccountTest : public ::testing::Test {
 protected:
  // A fatal failure inside the helper returns from the helper alone; the wrapper stops the set-up
  // too, before a test dereferences a null db_.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_)); }

  WalletAccountDeps Deps() {
    return WalletAccountDeps{*db_, clock_, (tmp_ / ".keystore").string(), {.n = 1024}};
  }

  size_t KeyFiles() {
    size_t n = 0;
    std::error_code ec;
    // With the error code overload, a directory that does not exist yet counts as zero files and
    // does not throw.
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / ".keystore", ec)) {
      if (e.path().filename().string().starts_with("UTC--")) ++n;
    }
    return n;
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  std::unique_ptr<db::testing::Scratch> scratch_;
  // Declared after the clock and scratch members, so it is destroyed before them.
  std::unique_ptr<db::Db> db_;
  fakes::TempDir tmp_{"keelbox-wallet"};
};

TEST_F(WalletAccountTest, CreatedOnceAtStartAndRenewedOnUnbind) {
  ASSERT_TRUE(CreateOrUpdateWalletAccount(Deps(), "eth", "created"));
  auto first = db_->First<db::WalletAccountEntity>("wallet_type = ?", {"eth"});
  ASSERT_TRUE(first);
  EXPECT_EQ(KeyFiles(), 1u);

  // A second start keeps the account and makes no key file.
  ASSERT_TRUE(CreateOrUpdateWalletAccount(Deps(), "eth", "created"));
  EXPECT_EQ(KeyFiles(), 1u);
  EXPECT_EQ(db_->First<db::WalletAccountEntity>()->address, first->address);

  // An unbind replaces the key pair in the same row; the old key file stays.
  ASSERT_TRUE(CreateOrUpdateWalletAccount(Deps(), "eth", ""));
  EXPECT_EQ(KeyFiles(), 2u);
  auto rows = db_->Find<db::WalletAccountEntity>();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].address, first->address);
  EXPECT_EQ((*rows)[0].id, first->id);
}

TEST_F(WalletAccountTest, RegistrationIsOneRowOfVersion2) {
  ASSERT_TRUE(HandleWalletRegister(*db_, "0xA", "eth", "pa"));
  // A different wallet type still overwrites the single row and does not add a second one.
  ASSERT_TRUE(HandleWalletRegister(*db_, "0xB", "sol", "pb"));
  auto rows = db_->Find<db::CrestWalletEntity>();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].version, "2.0");
  EXPECT_EQ((*rows)[0].wallet_addr, "0xB");
  EXPECT_EQ((*rows)[0].wallet_type, "sol");
  EXPECT_EQ((*rows)[0].pub_key, "pb");
}

TEST_F(WalletAccountTest, DeviceIdOfTheFirstDeviceRecord) {
  // An empty table is reported as an error, not as an empty id.
  auto none = GetCrestEntityDeviceID(*db_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no record found in crest_global table");
  db::CrestEntity crest;
  crest.device_id = "dev-9";
  ASSERT_TRUE(db_->Create(crest));
  EXPECT_EQ(GetCrestEntityDeviceID(*db_).value(), "dev-9");
}

}  // namespace
}  // namespace keelbox::wallet
