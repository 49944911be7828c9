/*
 * Checks that a message was signed with the key of an Ethereum address, and makes key pairs and
 * addresses. VerifySig drives the check: it decodes the signature, rebuilds the signed text,
 * hashes it with PersonalMessageHash, recovers the public key and compares the address derived
 * from that key with the claimed one. The public key need not be known beforehand, as recovery
 * yields it. The secp256k1 calls share one context, made on first use.
 */
#include "wallet/eth.h"

#include <crypto++/keccak.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "core/format.h"
#include "core/log.h"
#include "security/random.h"

namespace keelbox::wallet {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One context for signing-free work: verification and public-key derivation need no secret
// randomisation. Made once; libsecp256k1 contexts are safe to share for these calls.
const secp256k1_context* Context() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// `len` goes in as the buffer's size and comes back as the length written. The uncompressed form
// takes 65 bytes: the tag 0x04, then X and Y of 32 bytes each.
PublicKey Serialize(const secp256k1_pubkey& key) {
  PublicKey out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Context(), out.data(), &len, &key, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

}  // namespace

Hash32 Keccak256(std::span<const uint8_t> data) {
  // Ethereum uses the original Keccak padding; the standardised SHA3-256 pads differently and
  // would give other digests, hence other addresses.
  CryptoPP::Keccak_256 keccak;
  keccak.Update(data.data(), data.size());
  Hash32 out{};
  keccak.Final(out.data());
  return out;
}

Hash32 Keccak256(std::string_view data) {
  return Keccak256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

// A bare "0x" is valid and gives an empty vector, so callers check the length they need.
Result<std::vector<uint8_t>> DecodeHex0x(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) {
    return Fail(ErrorKind::kInvalidArgument, "hex string without 0x prefix");
  }
  text.remove_prefix(2);
  if (text.size() % 2 != 0) return Fail(ErrorKind::kInvalidArgument, "hex string of odd length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    // Tested before the two halves are joined, since -1 marks a character that is no hex digit.
    if (hi < 0 || lo < 0) return Fail(ErrorKind::kInvalidArgument, "invalid hex string");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Skips the 0x04 tag, hashes the 64 bytes of X and Y, and keeps bytes 12 to 31 of the hash, the
// last 20.
Address AddressOf(const PublicKey& pubkey) {
  const Hash32 hash = Keccak256(std::span(pubkey).subspan(1));
  Address out{};
  std::memcpy(out.data(), hash.data() + 12, out.size());
  return out;
}

std::string ChecksumAddress(const Address& address) {
  const std::string digits = Hex(address);
  // The hash is taken over the 40 lowercase digits as text, without "0x"; hashing the raw bytes
  // would give a different letter pattern.
  const Hash32 hash = Keccak256(digits);
  std::string out = "0x";
  out.reserve(42);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Digit i is paired with nibble i of the hash: digit 4 with the high half of byte 2, digit 5
    // with its low half. A letter whose nibble is 8 or more is raised, so "a" becomes "A" at 9 and
    // stays at 7; "0" to "9" sort below 'a' and pass unchanged.
    const uint8_t nibble = (i % 2 == 0) ? hash[i / 2] >> 4 : hash[i / 2] & 0xf;
    char c = digits[i];
    if (c >= 'a' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

Hash32 PersonalMessageHash(std::string_view message) {
  // The literal is split after \x19 because the "E" that follows is itself a hex digit and would
  // be read into the escape. The length added next is a decimal byte count: "hello" is hashed as
  // the prefix, "5" and "hello".
  std::string text =
      "\x19"
      "Ethereum Signed Message:\n";
  text += std::to_string(message.size());
  text += message;
  return Keccak256(text);
}

Result<PublicKey> PublicKeyOf(const PrivateKey& private_key) {
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_create(Context(), &key, private_key.data()) != 1) {
    return Fail(ErrorKind::kInvalidArgument, "invalid private key");
  }
  return Serialize(key);
}

Result<KeyPair> GenerateKeyPair() {
  // A draw outside the group's range is retried (probability about 2^-128).
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string bytes = security::RandomBytes(32);
    // A short draw is not retried; it leaves the loop for the error at the end.
    if (bytes.size() != 32) break;
    KeyPair pair{};
    std::memcpy(pair.private_key.data(), bytes.data(), 32);
    if (secp256k1_ec_seckey_verify(Context(), pair.private_key.data()) != 1) continue;
    auto pub = PublicKeyOf(pair.private_key);
    if (!pub) return std::unexpected(pub.error());
    pair.public_key = *pub;
    return pair;
  }
  return Fail(ErrorKind::kUnknown, "no valid secp256k1 key drawn");
}

Result<PublicKey> RecoverPubkey(const Hash32& hash, std::span<const uint8_t> signature) {
  if (signature.size() != 65) {
    return Fail(ErrorKind::kInvalidArgument, "invalid signature length");
  }
  const int recid = signature[64];
  // Only 0 and 1 are taken, so a caller holding the 27 or 28 form must lower it first, as
  // VerifySig does.
  if (recid != 0 && recid != 1) {
    return Fail(ErrorKind::kInvalidArgument, "invalid signature recovery id");
  }
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Context(), &sig, signature.data(),
                                                          recid) != 1) {
    return Fail(ErrorKind::kInvalidArgument, "invalid signature");
  }
  secp256k1_pubkey key;
  if (secp256k1_ecdsa_recover(Context(), &key, &sig, hash.data()) != 1) {
    return Fail(ErrorKind::kInvalidArgument, "recovery failed");
  }
  return Serialize(key);
}

// The result must match the signed text byte for byte: a changed blank or newline changes the
// hash, and recovery then yields another address.
std::string WelcomeText(std::string_view address, std::string_view nonce) {
  std::string text =
      "Welcome to Corvanta!\nThis request will not trigger a login.\nYour authentication status "
      "will reset after 24 hours.\nWallet address:\n";
  text += address;
  text += "\nNonce:\n";
  text += nonce;
  return text;
}

bool VerifySig(std::string_view claimed_address, std::string_view signature, std::string_view nonce,
               std::string_view /*wallet_type*/, bool plain) {
  log::Infof("from is %s,sigHex is %s,msg is %s", claimed_address, signature, nonce);
  auto sig = DecodeHex0x(signature);
  // Makes the index 64 below valid. A longer signature passes here and is refused by
  // RecoverPubkey.
  if (!sig || sig->size() < 65) return false;
  std::string message;
  if (plain) {
    message = std::string(nonce);
  } else {
    // The address goes in as the caller spelled it, so its letter case affects the hash even
    // though the comparison at the end ignores case.
    message = WelcomeText(claimed_address, nonce);
    log::Infof("message is %s", message);
  }
  const Hash32 hash = PersonalMessageHash(message);
  if ((*sig)[64] == 27 || (*sig)[64] == 28) (*sig)[64] -= 27;
  log::Infof("newMsg is %s", "0x" + Hex(hash));
  auto recovered = RecoverPubkey(hash, *sig);
  if (!recovered) {
    log::Infof("verify sig error is %s", recovered.error().message);
    return false;
  }
  log::Infof("recovered is %s", Hex(*recovered));
  const std::string recovered_address = ChecksumAddress(AddressOf(*recovered));
  log::Infof("recoveredAddr is %s", recovered_address);
  // Equal lengths let one index serve both strings. The recovered form has 42 characters with its
  // "0x", so a claimed address without the prefix is refused.
  if (recovered_address.size() != claimed_address.size()) return false;
  for (size_t i = 0; i < recovered_address.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(recovered_address[i])) !=
        std::tolower(static_cast<unsigned char>(claimed_address[i])))
      return false;
  }
  return true;
}

}  // namespace keelbox::wallet
