#pragma once

// The device's key store: private keys in Web3 Secret Storage files (version 3: scrypt,
// AES-128-CTR, keccak-256 MAC) in a directory of their own, and the pass phrase of the current
// key in a file beside them that only the daemon's user may read.
//
//   auto account = wallet::CreateEthAccount(dir, clock.Now());  // dir = $HOME/.keystore
//   auto phrase = wallet::ReadPassPhrase(dir);                   // unlocks account's key file

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "wallet/eth.h"

namespace keelbox::wallet {

// The pass-phrase file in the key-store directory: the current key's pass phrase material K
// (32 bytes) as standard Base64, mode 0600. The directory is 0700.
inline constexpr std::string_view kPassPhraseFile = ".hidden_encryption_key.txt";

struct ScryptParams {
  uint64_t n = 262144;
  uint64_t r = 8;
  uint64_t p = 1;
};

// The version 3 key-file JSON of `key` under `pass_phrase`, with the given salt (32 bytes),
// counter IV (16 bytes) and id (a UUID text).
Result<std::string> EncryptKey(const PrivateKey& key, std::string_view pass_phrase,
                               const ScryptParams& params, std::string_view salt,
                               std::string_view iv, std::string_view id);
// The private key of a version 3 key file (scrypt only); a wrong pass phrase fails the MAC
// check ("could not decrypt key with given password").
Result<PrivateKey> DecryptKey(std::string_view key_json, std::string_view pass_phrase);

// "UTC--<time>--<address digits>": the time as 2006-01-02T15-04-05.000000000Z in UTC.
std::string KeyFileName(std::chrono::system_clock::time_point created, const Address& address);

// A new account: address (EIP-55) and public key (130 lowercase digits, "04" first).
struct EthAccount {
  std::string address;
  std::string pubkey;
};

// Makes the key-store directory (0700, with parents), a fresh key pair and pass phrase, the
// key file and the pass-phrase file (replacing the previous one). Errors carry the step's text
// ("failed to create keystore directory: ..."). Files already written stay on failure.
Result<EthAccount> CreateEthAccount(const std::string& dir,
                                    std::chrono::system_clock::time_point now,
                                    const ScryptParams& params = {});

// The pass phrase of the current key (64 lowercase hexadecimal digits) from the pass-phrase
// file of `dir`.
Result<std::string> ReadPassPhrase(const std::string& dir);

}  // namespace keelbox::wallet
