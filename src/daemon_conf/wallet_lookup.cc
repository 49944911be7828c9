/*
 * Reads one wallet row and turns a not-found error into an empty account, so a missing wallet is
 * no failure.
 */
#include "daemon_conf/wallet_lookup.h"

namespace keelbox::daemon_conf {

Result<EthAccount> GetEthPubkey(db::Db& db) {
  auto row = db.First<db::WalletAccountEntity>("wallet_type = ?", {"eth"});
  if (!row) {
    if (row.error().Is(ErrorKind::kNotFound)) return EthAccount{};
    return std::unexpected(std::move(row.error()));
  }
  return EthAccount{std::move(row->address), std::move(row->pubkey)};
}

}  // namespace keelbox::daemon_conf
