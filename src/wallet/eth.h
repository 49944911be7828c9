#pragma once

// The Ethereum pieces of the device wallet: keccak-256, addresses with their EIP-55 checksum,
// the personal-message hash (EIP-191 version 0x45), secp256k1 key pairs and public-key recovery
// from a 65-byte signature, and the signature check of wallet registrations.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace keelbox::wallet {

using Hash32 = std::array<uint8_t, 32>;
using Address = std::array<uint8_t, 20>;
using PrivateKey = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 65>;  // uncompressed: 0x04, X, Y

Hash32 Keccak256(std::span<const uint8_t> data);
Hash32 Keccak256(std::string_view data);

// Lowercase hexadecimal of bytes, without "0x".
std::string Hex(std::span<const uint8_t> bytes);
// "0x"-prefixed hexadecimal (either case, an even number of digits) to bytes; anything else is
// an error.
Result<std::vector<uint8_t>> DecodeHex0x(std::string_view text);

// The last 20 bytes of the keccak-256 of X and Y.
Address AddressOf(const PublicKey& pubkey);
// "0x" and the 40 digits of the address, each letter upper case where the keccak-256 of the
// lowercase digits has its matching nibble at 8 or more.
std::string ChecksumAddress(const Address& address);

// keccak-256 of "\x19Ethereum Signed Message:\n", the decimal length of `message` and `message`.
Hash32 PersonalMessageHash(std::string_view message);

// A fresh secp256k1 key pair from the kernel's random source.
struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};
Result<KeyPair> GenerateKeyPair();
// The public key of a private key; an invalid key (zero, not below the group order) is an error.
Result<PublicKey> PublicKeyOf(const PrivateKey& private_key);

// The signer's public key of `hash` from a signature r, s, v with v the recovery id 0 or 1.
// Any other length or id, or a signature that recovers nothing, is an error.
Result<PublicKey> RecoverPubkey(const Hash32& hash, std::span<const uint8_t> signature);

// The text an owner signs to register a wallet: the welcome lines with the address, followed
// directly by the nonce (the device id).
std::string WelcomeText(std::string_view address, std::string_view nonce);

// Whether `signature` ("0x" and 65 bytes r, s, v; v 0/1 or 27/28) over the personal-message
// hash of the welcome text (or, with `plain`, of the nonce itself) was made by the key of
// `claimed_address` (compared ignoring case). `wallet_type` is not consulted.
bool VerifySig(std::string_view claimed_address, std::string_view signature, std::string_view nonce,
               std::string_view wallet_type, bool plain);

}  // namespace keelbox::wallet
