/*
 * Checks Ethereum-style hashing, checksummed addresses, public key recovery, signature checks and
 * key generation against published values and against signatures made here with libsecp256k1. The
 * helpers turn hex into bytes and keys, and sign a message so that the tests can feed the result
 * to VerifySig. One documented key, address and signature is shared by the recovery and
 * verification tests, so a wrong constant there fails several of them.
 */
#include "wallet/eth.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

namespace keelbox::wallet {
namespace {

// Takes digits without "0x", because the prefix is added here. Bad hex records a test failure and
// yields an empty vector.
std::vector<uint8_t> Unhex(std::string_view digits) {
  auto bytes = DecodeHex0x("0x" + std::string(digits));
  EXPECT_TRUE(bytes.has_value()) << digits;
  return bytes.value_or(std::vector<uint8_t>{});
}

// The copy length is the key's own size, so `digits` must decode to at least that many bytes.
PrivateKey KeyOf(std::string_view digits) {
  PrivateKey key{};
  const auto bytes = Unhex(digits);
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// A personal-message signature r, s, v (v = 27 + recovery id) made with libsecp256k1.
std::string SignPersonal(const PrivateKey& key, std::string_view message) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const Hash32 hash = PersonalMessageHash(message);
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library's deterministic default, so the same key and
  // message give the same signature on every run.
  EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), key.data(), nullptr, nullptr),
            1);
  std::array<uint8_t, 65> out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(27 + recid);
  secp256k1_context_destroy(ctx);
  return "0x" + Hex(out);
}

// Keccak-256 pads its input differently from the standardised SHA3-256, so a SHA3 routine would
// fail these digests.
TEST(Keccak256Test, KnownAnswers) {
  EXPECT_EQ(Hex(Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(Keccak256("abc")),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(ChecksumAddressTest, Eip55Vectors) {
  // The test addresses of EIP-55: all caps, all lower and mixed.
  for (std::string_view want : {
           "0x52908400098527886E0F7030069857D2E4169EE7",
           "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
           "0xde709f2102306220921060314715629080e2fb77",
           "0x27b1fdb04752bbc536007a920d24acb045561c26",
           "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
           "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
           "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
       }) {
    std::string lower(want);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Bytes carry no letter case, so the capitals in the result have to come from ChecksumAddress.
    // The "0x" is cut off because Unhex adds its own.
    const auto bytes = Unhex(lower.substr(2));
    Address address{};
    std::memcpy(address.data(), bytes.data(), address.size());
    EXPECT_EQ(ChecksumAddress(address), want);
  }
}

// The web3.js documentation's example: sign('Some data', 0x4c08...2318).
constexpr std::string_view kDocKey =
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kDocAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
// The first literal is "0x" and r, the second is s followed by v. Here v is 0x1c, which is 28, so
// the recovery id is 1.
constexpr std::string_view kDocSignature =
    "0xb91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd"
    "6007e74cd82e037b800186422fc2da167c747ef045e5d18a5f5d4300f8e1a0291c";

TEST(RecoverTest, PublishedPersonalSignature) {
  EXPECT_EQ(Hex(PersonalMessageHash("Some data")),
            "1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655");
  auto pub = PublicKeyOf(KeyOf(kDocKey));
  ASSERT_TRUE(pub);
  EXPECT_EQ(ChecksumAddress(AddressOf(*pub)), kDocAddress);

  // RecoverPubkey is given the bare recovery id in the last byte, so v is lowered from 28 to 1
  // first.
  auto sig = DecodeHex0x(kDocSignature);
  ASSERT_TRUE(sig);
  (*sig)[64] -= 27;
  auto recovered = RecoverPubkey(PersonalMessageHash("Some data"), *sig);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, *pub);
}

TEST(VerifySigTest, VIsAcceptedAsZeroOneOr27And28) {
  std::string with27 = std::string(kDocSignature);
  std::string with01 = with27.substr(0, with27.size() - 2) + "01";  // 0x1c - 27
  for (const std::string& sig : {with27, with01}) {
    EXPECT_TRUE(VerifySig(kDocAddress, sig, "Some data", "eth", /*plain=*/true)) << sig;
  }
  // Claimed address in lower case verifies too.
  EXPECT_TRUE(
      VerifySig("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", with27, "Some data", "", true));
  // Another message, or another address, does not.
  EXPECT_FALSE(VerifySig(kDocAddress, with27, "Some datA", "", true));
  // The signature itself is well formed, but the key recovered from it belongs to another address.
  EXPECT_FALSE(
      VerifySig("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", with27, "Some data", "", true));
}

TEST(VerifySigTest, WelcomeTextWithDeviceIdAsNonce) {
  const PrivateKey key = KeyOf(kDocKey);
  // With `plain` false, VerifySig takes the nonce as its message argument and checks against the
  // welcome text built from address and nonce, so the signer must sign that whole text.
  const std::string sig = SignPersonal(key, WelcomeText(kDocAddress, "dev-1"));
  EXPECT_TRUE(VerifySig(kDocAddress, sig, "dev-1", "eth", false));
  EXPECT_FALSE(VerifySig(kDocAddress, sig, "dev-2", "eth", false));
  // A line feed after the nonce is not part of the text.
  EXPECT_FALSE(VerifySig(kDocAddress, SignPersonal(key, WelcomeText(kDocAddress, "dev-1") + "\n"),
                         "dev-1", "eth", false));
  // No device record: the nonce is empty and the text ends with "Nonce:\n".
  const std::string empty = SignPersonal(key, WelcomeText(kDocAddress, ""));
  EXPECT_TRUE(WelcomeText(kDocAddress, "").ends_with("Nonce:\n"));
  EXPECT_TRUE(VerifySig(kDocAddress, empty, "", "eth", false));
}

// The address and message are the ones that verify with the intact signature, so a rejection here
// comes from the altered signature alone. The "zz" case keeps the full length and fails only on
// its digits.
TEST(VerifySigTest, MalformedSignaturesFail) {
  const std::string good(kDocSignature);
  for (const std::string& sig : {
           good.substr(2),                          // no "0x"
           good.substr(0, good.size() - 1),         // odd number of digits
           good.substr(0, good.size() - 2),         // 64 bytes
           good + "00",                             // 66 bytes
           good.substr(0, good.size() - 2) + "05",  // recovery id out of range
           std::string("0xzz") + good.substr(4),
       }) {
    EXPECT_FALSE(VerifySig(kDocAddress, sig, "Some data", "", true)) << sig;
  }
}

TEST(KeyPairTest, GeneratedKeysDeriveTheirPublicKey) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  // 0x04 is the prefix of an uncompressed curve point, which holds both coordinates.
  EXPECT_EQ(a->public_key[0], 0x04);
  EXPECT_EQ(PublicKeyOf(a->private_key).value(), a->public_key);
  EXPECT_FALSE(PublicKeyOf(PrivateKey{}));
}

}  // namespace
}  // namespace keelbox::wallet
