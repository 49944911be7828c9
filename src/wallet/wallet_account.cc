/*
 * Keeps the wallet rows in the database in step with the keys on disk. CreateOrUpdateWalletAccount
 * looks for the row of a wallet type, makes a key through the key store, saves its address and
 * public key, and last hands them to the storage daemon if that is deployed. HandleWalletRegister
 * uses the same find-then-save-or-create pattern for the owner's wallet, where a row that is not
 * found is a normal case and any other database error ends the call.
 */
#include "wallet/wallet_account.h"

#include "appliance/service_ops.h"
#include "core/format.h"
#include "core/log.h"
#include "daemon_conf/conf_files.h"
#include "storage/mpd_version.h"
#include "zconfig.pb.h"

namespace keelbox::wallet {

Status CreateOrUpdateWalletAccount(const WalletAccountDeps& deps, std::string_view wallet_type,
                                   std::string_view mode) {
  log::Info("create wallet account");
  auto row = deps.db.First<db::WalletAccountEntity>("wallet_type = ?", {std::string(wallet_type)});
  if (!row && !row.error().Is(ErrorKind::kNotFound)) return std::unexpected(row.error());
  // Only "created" keeps an existing row. Any other mode falls through and replaces the key, and
  // so the address, of that wallet type.
  if (mode == "created" && row) {
    log::Infof("Wallet already exists, no need to create: Address=%s\n", row->address);
    return {};
  }
  // The key files are written before the row, so a database failure below returns an error while
  // the new files stay in the key store.
  auto account = CreateEthAccount(deps.keystore_dir, deps.clock.Now(), deps.scrypt);
  if (!account) {
    return Fail(account.error().kind,
                core::Sprintf("failed to create ETH account: %v", account.error()));
  }
  if (row) {
    row->pubkey = account->pubkey;
    row->address = account->address;
    row->wallet_type = std::string(wallet_type);
    if (auto st = deps.db.Save(*row); !st) {
      return Fail(st.error().kind,
                  core::Sprintf("failed to update wallet account: %v", st.error()));
    }
    log::Infof("Updated wallet in database: Address=%s\n", account->address);
  } else {
    db::WalletAccountEntity created;
    created.wallet_type = std::string(wallet_type);
    created.address = account->address;
    created.pubkey = account->pubkey;
    if (auto st = deps.db.Create(created); !st) {
      const std::string text = core::Sprintf("failed to create new wallet account: %v", st.error());
      log::Info(text);
      return Fail(st.error().kind, text);
    }
    log::Infof("Created new wallet in database: Address=%s\n", account->address);
  }
  // Runs only after the row is saved. A failed state query counts as not deployed: the handover is
  // skipped and the call still succeeds.
  if (deps.conf != nullptr) {
    if (auto deployed = storage::CheckServiceStateFinish(deps.db); deployed && *deployed) {
      CheckAndUpdateMpdAuth(*deps.conf, account->pubkey, account->address);
    }
  }
  return {};
}

// The order matters: the backup must hold the file from before the edit, and the restart has to
// follow the edit for the daemon to start with the new key.
void CheckAndUpdateMpdAuth(const daemon_conf::ConfFiles& conf, std::string_view pubkey,
                           std::string_view address) {
  appliance::BackUpSvc(conf.box, conf.box.zconfig.mpdserjson().path());
  (void)daemon_conf::UpdateShare(conf, pubkey, address);  // a failed edit leaves the file as it was
  (void)appliance::RestartMpd(conf.box);                  // logged; the key stays in the file
}

Status HandleWalletRegister(db::Db& db, std::string_view address, std::string_view wallet_type,
                            std::string_view pub_key) {
  // The lookup goes by version alone, so registering a wallet of another type overwrites the same
  // row instead of adding one.
  auto row = db.First<db::CrestWalletEntity>("version = ?", {std::string(kWalletVersion)});
  if (!row) {
    if (!row.error().Is(ErrorKind::kNotFound)) return std::unexpected(row.error());
    db::CrestWalletEntity created;
    created.version = std::string(kWalletVersion);
    created.wallet_addr = std::string(address);
    created.wallet_type = std::string(wallet_type);
    created.pub_key = std::string(pub_key);
    if (auto st = db.Create(created); !st) return std::unexpected(st.error());
    log::Info("New wallet register record created");
    return {};
  }
  row->wallet_addr = std::string(address);
  row->wallet_type = std::string(wallet_type);
  row->pub_key = std::string(pub_key);
  if (auto st = db.Save(*row); !st) return std::unexpected(st.error());
  log::Info("wallet register record updated");
  return {};
}

Result<std::string> GetCrestEntityDeviceID(db::Db& db) {
  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    // Only the not-found case gets its own text; other database errors pass through unchanged.
    if (crest.error().Is(ErrorKind::kNotFound)) {
      return Fail(ErrorKind::kNotFound, "no record found in crest_global table");
    }
    return std::unexpected(crest.error());
  }
  return crest->device_id;
}

}  // namespace keelbox::wallet
