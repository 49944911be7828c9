#pragma once

// The device wallet account (table "wallet_account") and the owner's registered wallet (table
// "device_wallet").

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "db/db.h"
#include "wallet/keystore.h"

namespace keelbox::daemon_conf {
struct ConfFiles;
}

namespace keelbox::wallet {

inline constexpr std::string_view kWalletVersion = "2.0";
inline constexpr std::string_view kKeystoreDirName = ".keystore";

struct WalletAccountDeps {
  db::Db& db;
  const core::Clock& clock;
  std::string keystore_dir;  // resolved: HOME and ".keystore"
  ScryptParams scrypt{};
  // The storage daemon's configuration, for handing a new key over once the storage stack is
  // deployed; nullptr: never handed over.
  const daemon_conf::ConfFiles* conf = nullptr;
};

// With `mode` "created" an existing row of `wallet_type` is kept; otherwise a new key pair is
// made and stored (the row overwritten or created) and, when the storage stack is deployed,
// handed to the storage daemon. Errors leave the database as it was.
Status CreateOrUpdateWalletAccount(const WalletAccountDeps& deps, std::string_view wallet_type,
                                   std::string_view mode);

// Backs the storage daemon's file up, gives its "share" space the key and restarts it.
void CheckAndUpdateMpdAuth(const daemon_conf::ConfFiles& conf, std::string_view pubkey,
                           std::string_view address);

// Stores the owner's registered wallet (the single row of version "2.0"), created or
// overwritten.
Status HandleWalletRegister(db::Db& db, std::string_view address, std::string_view wallet_type,
                            std::string_view pub_key);

// The device id of the first device record; the error "no record found in crest_global table"
// when there is none.
Result<std::string> GetCrestEntityDeviceID(db::Db& db);

}  // namespace keelbox::wallet
