#pragma once

#include <string>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::daemon_conf {

// The device wallet as the storage daemon's configuration needs it.
struct EthAccount {
  std::string address;
  std::string pubkey;  // uncompressed public key, hexadecimal
};

// Address and public key of the first "wallet_account" row with wallet_type "eth"; both empty
// when there is none. Other database errors are returned.
Result<EthAccount> GetEthPubkey(db::Db& db);

}  // namespace keelbox::daemon_conf
