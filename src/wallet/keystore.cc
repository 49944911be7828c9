/*
 * Creates Ethereum keys, encrypts them into JSON key files, and reads keys and pass phrases back.
 * CreateEthAccount draws 32 random bytes, uses their hexadecimal text as the pass phrase for
 * EncryptKey, writes the key file and then stores the same bytes as Base64. ReadPassPhrase turns
 * that second file back into the identical text, which DecryptKey needs along with the key file's
 * JSON. Both directions rely on the 32 bytes from Scrypt being split the same way: the first 16
 * key the cipher, the last 16 go into the MAC.
 */
#include "wallet/keystore.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "security/random.h"

namespace keelbox::wallet {

namespace {

using Json = nlohmann::ordered_json;

// scrypt needs 128 * r * N bytes: 256 MiB at N = 262144, r = 8; the limit leaves room above.
constexpr uint64_t kScryptMaxMem = 300ull << 20;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Derives 32 bytes whatever the parameters, because the cipher and Mac each take a fixed half.
// OpenSSL refuses parameters that need more memory than kScryptMaxMem: n = 524288 with r = 8 would
// take 512 MiB and comes back as an error.
Result<std::string> Scrypt(std::string_view pass_phrase, std::string_view salt,
                           const ScryptParams& p) {
  std::string out(32, '\0');
  if (EVP_PBE_scrypt(pass_phrase.data(), pass_phrase.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), p.n, p.r,
                     p.p, kScryptMaxMem, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    return Fail(ErrorKind::kInvalidArgument, "scrypt key derivation failed");
  }
  return out;
}

// AES-128-CTR both ways.
Result<std::string> Aes128Ctr(std::string_view key, std::string_view iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int len = 0;
  int tail = 0;
  // CTR mode XORs a keystream over the input, so the encrypt calls also decrypt, and the output is
  // as long as the input, without padding. The sizes are checked first because OpenSSL gets bare
  // pointers and would read 16 bytes from each.
  if (!ctx || key.size() != 16 || iv.size() != 16 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) !=
          1) {
    return Fail(ErrorKind::kInvalidArgument, "aes-128-ctr failed");
  }
  return out;
}

// Hashes bytes 16 to 31 of the scrypt output followed by the ciphertext, so `derived` must hold
// all 32 bytes. Covering the ciphertext instead of the plain key lets DecryptKey test a pass
// phrase before it decrypts anything.
std::string Mac(std::string_view derived, std::string_view ciphertext) {
  std::string text(derived.substr(16, 16));
  text += ciphertext;
  return Hex(Keccak256(text));
}

// Takes digits without "0x", as the key file stores them. Malformed digits give an empty string,
// not an error; for the IV, the length check in Aes128Ctr then refuses it.
std::string FromHex(std::string_view digits) {
  auto bytes = DecodeHex0x("0x" + std::string(digits));
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes: 32 bytes make 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Needs 16 bytes. The high bits of byte 6 are set to version 4 and those of byte 8 to the RFC
// variant, so 0xff becomes 0x4f and 0xbf there; the 32 digits are then cut 8-4-4-4-12.
std::string UuidV4(std::string_view random16) {
  std::string b(random16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string h = Hex(Bytes(b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace

Result<std::string> EncryptKey(const PrivateKey& key, std::string_view pass_phrase,
                               const ScryptParams& params, std::string_view salt,
                               std::string_view iv, std::string_view id) {
  // Gives the address for the file and also stops an invalid key before the costly scrypt run.
  auto pub = PublicKeyOf(key);
  if (!pub) return std::unexpected(pub.error());
  auto derived = Scrypt(pass_phrase, salt, params);
  if (!derived) return std::unexpected(derived.error());
  auto ciphertext = Aes128Ctr(std::string_view(*derived).substr(0, 16), iv,
                              std::string_view(reinterpret_cast<const char*>(key.data()), 32));
  if (!ciphertext) return std::unexpected(ciphertext.error());
  Json doc = {
      {"address", Hex(AddressOf(*pub))},
      {"crypto",
       {{"cipher", "aes-128-ctr"},
        {"ciphertext", Hex(Bytes(*ciphertext))},
        {"cipherparams", {{"iv", Hex(Bytes(iv))}}},
        {"kdf", "scrypt"},
        {"kdfparams",
         {{"dklen", 32},
          {"n", params.n},
          {"p", params.p},
          {"r", params.r},
          {"salt", Hex(Bytes(salt))}}},
        {"mac", Mac(*derived, *ciphertext)}}},
      {"id", std::string(id)},
      {"version", 3},
  };
  return doc.dump();
}

Result<PrivateKey> DecryptKey(std::string_view key_json, std::string_view pass_phrase) {
  // The JSON library throws on bad syntax, a missing field or a wrong type; the catch below turns
  // these into an ordinary error, so callers see no exception from them.
  try {
    const Json doc = Json::parse(key_json);
    const Json& crypto = doc.at("crypto");
    if (crypto.at("kdf").get<std::string>() != "scrypt" ||
        crypto.at("cipher").get<std::string>() != "aes-128-ctr") {
      return Fail(ErrorKind::kInvalidArgument, "unsupported key file");
    }
    const Json& kdf = crypto.at("kdfparams");
    const ScryptParams params{kdf.at("n").get<uint64_t>(), kdf.at("r").get<uint64_t>(),
                              kdf.at("p").get<uint64_t>()};
    const std::string salt = FromHex(kdf.at("salt").get<std::string>());
    const std::string iv = FromHex(crypto.at("cipherparams").at("iv").get<std::string>());
    const std::string ciphertext = FromHex(crypto.at("ciphertext").get<std::string>());
    auto derived = Scrypt(pass_phrase, salt, params);
    if (!derived) return std::unexpected(derived.error());
    // CTR yields bytes under any key, so a wrong pass phrase shows only here and this test must
    // stay ahead of the decryption. The digits are compared as text, in the lower case that Hex
    // writes.
    if (Mac(*derived, ciphertext) != crypto.at("mac").get<std::string>()) {
      return Fail(ErrorKind::kInvalidArgument, "could not decrypt key with given password");
    }
    auto plain = Aes128Ctr(std::string_view(*derived).substr(0, 16), iv, ciphertext);
    if (!plain) return std::unexpected(plain.error());
    // Older key files hold keys with their leading zero bytes dropped.
    if (plain->empty() || plain->size() > 32) {
      return Fail(ErrorKind::kInvalidArgument, "invalid key length");
    }
    PrivateKey key{};
    // Aligns the bytes to the right in the zeroed key: a 31-byte value is copied to offset 1 and
    // key[0] stays 0, which restores the dropped leading byte.
    std::memcpy(key.data() + (32 - plain->size()), plain->data(), plain->size());
    return key;
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, std::string("invalid key file: ") + e.what());
  }
}

std::string KeyFileName(std::chrono::system_clock::time_point created, const Address& address) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(created);
  // Rounding down keeps the fraction between 0 and 999999999, even for times before 1970. A time
  // 5.6 seconds into a minute prints as "05.600000000".
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "UTC--%04d-%02d-%02dT%02d-%02d-%02d.%09lldZ--",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>((ns - secs).count()));
  return text + Hex(address);
}

Result<EthAccount> CreateEthAccount(const std::string& dir,
                                    std::chrono::system_clock::time_point now,
                                    const ScryptParams& params) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The chmod also covers a directory that was there already, which create_directories accepts
  // without changing its mode. It runs only when `ec` is clear, so errno below belongs to it.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(ErrorKind::kIo, "failed to create keystore directory: " +
                                    (ec ? ec.message() : std::string(std::strerror(errno))));
  }
  const std::string k = security::RandomBytes(32);
  if (k.size() != 32) return Fail(ErrorKind::kIo, "failed to generate encryption key: no random");
  // The pass phrase is the 64-digit text, not the raw bytes. ReadPassPhrase must rebuild exactly
  // this text, or the key file no longer opens.
  const std::string pass_phrase = Hex(Bytes(k));

  auto pair = GenerateKeyPair();
  if (!pair)
    return Fail(ErrorKind::kUnknown, "failed to generate private key: " + pair.error().message);
  const Address address = AddressOf(pair->public_key);
  auto json = EncryptKey(pair->private_key, pass_phrase, params, security::RandomBytes(32),
                         security::RandomBytes(16), UuidV4(security::RandomBytes(16)));
  if (!json) {
    return Fail(ErrorKind::kUnknown,
                "failed to import private key to keystore: " + json.error().message);
  }
  // Written before the pass-phrase file, so that a failure here leaves the previous pass phrase in
  // place for the previous key.
  if (auto st = core::WriteSecretFileAtomic(dir + "/" + KeyFileName(now, address), *json); !st) {
    return Fail(ErrorKind::kIo, "failed to import private key to keystore: " + st.error().message);
  }
  // The pass phrase stays readable by the daemon's user alone, so the device can unlock its key.
  const std::string phrase_path = dir + "/" + std::string(kPassPhraseFile);
  if (auto st = core::WriteSecretFileAtomic(phrase_path, Base64(k)); !st) {
    return Fail(ErrorKind::kIo, "failed to save encrypted key to file: " + st.error().message);
  }
  EthAccount account{ChecksumAddress(address), Hex(pair->public_key)};
  log::Infof("New Ethereum account created: %s\n", account.address);
  log::Infof("Public key: %s\n", account.pubkey);
  log::Infof("Encrypted key saved to: %s\n", phrase_path);
  return account;
}

Result<std::string> ReadPassPhrase(const std::string& dir) {
  auto text = core::ReadFile(dir + "/" + std::string(kPassPhraseFile));
  if (!text) return std::unexpected(text.error());
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // EVP_DecodeBlock counts padding as zero bytes: the 44 characters of a 32-byte value give n =
  // 33, hence the cut to 32 below. Malformed text gives -1, and 40 characters give at most 30
  // bytes; both fail the check.
  std::string raw(3 * (text->size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(text->data()),
                                static_cast<int>(text->size()));
  if (n < 32 || text->size() % 4 != 0) {
    return Fail(ErrorKind::kInvalidArgument, "invalid pass-phrase file");
  }
  return Hex(Bytes(std::string_view(raw).substr(0, 32)));
}

}  // namespace keelbox::wallet
