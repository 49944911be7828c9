/*
 * Exercises the encrypted key store from the cipher up to the files on disk. Fixed vectors first
 * pin decryption to known answers, then a round trip checks encryption against that same
 * decryption, so an error shared by both directions would still show in the vectors. The account
 * tests work in a temporary directory and follow the path a device takes: create the account, read
 * the stored pass phrase, decrypt the key file with it and derive the public key and address
 * again.
 */
#include "wallet/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/temp_dir.h"

namespace keelbox::wallet {
namespace {

// A file that cannot be opened gives an empty string and no error here, so the failure shows up
// later in whatever parses the text.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0700
// also requires those three to be clear. EXPECT is used because ASSERT cannot return from a
// function with a result; after a failed stat the zeroed struct gives mode 0.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Published key-file vectors (go-ethereum's keystore test data, scrypt N = 2, r = 8, p = 1) with
// keys shorter than 32 bytes. The Web3 Secret Storage page's own scrypt vector uses r = 1 with
// N = 262144, which OpenSSL refuses (N must stay below 2^(16 r)).
struct PublishedVector {
  std::string_view json;
  std::string_view password;
  // Full 64 hex digits, though the ciphertexts are shorter: 62 digits (31 bytes) in the first
  // vector and 60 (30 bytes) in the second. The key must come back padded on the left, hence the
  // leading 00 and 0000.
  std::string_view priv;
};
constexpr PublishedVector kPublished[] = {
    {R"({"crypto": {"cipher": "aes-128-ctr",
         "cipherparams": {"iv": "e0c41130a323adc1446fc82f724bca2f"},
         "ciphertext": "9517cd5bdbe69076f9bf5057248c6c050141e970efa36ce53692d5d59a3984",
         "kdf": "scrypt",
         "kdfparams": {"dklen": 32, "n": 2, "r": 8, "p": 1,
           "salt": "711f816911c92d649fb4c84b047915679933555030b3552c1212609b38208c63"},
         "mac": "d5e116151c6aa71470e67a7d42c9620c75c4d23229847dcc127794f0732b0db5"},
       "id": "fecfc4ce-e956-48fd-953b-30f8b52ed66c", "version": 3})",
     "foo", "00fa7b3db73dc7dfdf8c5fbdb796d741e4488628c41fc4febd9160a866ba0f35"},
    {R"({"crypto": {"cipher": "aes-128-ctr",
         "cipherparams": {"iv": "3ca92af36ad7c2cd92454c59cea5ef00"},
         "ciphertext": "108b7d34f3442fc26ab1ab90ca91476ba6bfa8c00975a49ef9051dc675aa",
         "kdf": "scrypt",
         "kdfparams": {"dklen": 32, "n": 2, "r": 8, "p": 1,
           "salt": "d0769e608fb86cda848065642a9c6fa046845c928175662b8e356c77f914cd3b"},
         "mac": "75d0e6759f7b3cefa319c3be41680ab6beea7d8328653474bd06706d4cc67420"},
       "id": "a37e1559-5955-450d-8075-7b8931b392b2", "version": 3})",
     "foo", "000081c29e8142bb6a81bef5a92bda7a8328a5c85bb2f9542e76f9b0f94fc018"},
};

TEST(KeystoreTest, DecryptsPublishedScryptVectors) {
  for (const PublishedVector& v : kPublished) {
    auto key = DecryptKey(v.json, v.password);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(Hex(*key), v.priv);
    // CTR mode has no padding to check, so a wrong password is noticed through the MAC and not
    // through the decrypted bytes.
    auto wrong = DecryptKey(v.json, "fo0");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "could not decrypt key with given password");
  }
  EXPECT_FALSE(DecryptKey("{}", "foo"));
  EXPECT_FALSE(DecryptKey("not json", "foo"));
}

TEST(KeystoreTest, RoundTripWithTheDeviceParameters) {
  // The device's own parameters (N = 262144, r = 8, p = 1: 256 MiB of scrypt work) once.
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  // The empty braces leave the scrypt parameters at their defaults, which the checks below pin.
  // Salt (32 bytes) and IV (16 bytes) are fixed, but the key pair is fresh on each run.
  auto json =
      EncryptKey(pair->private_key, "pass", {}, std::string(32, 's'), std::string(16, 'i'), "id-1");
  ASSERT_TRUE(json) << json.error().message;
  const auto doc = nlohmann::json::parse(*json);
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["crypto"]["kdfparams"]["n"], 262144);
  EXPECT_EQ(doc["crypto"]["kdfparams"]["r"], 8);
  EXPECT_EQ(doc["crypto"]["kdfparams"]["p"], 1);
  EXPECT_EQ(doc["address"], Hex(AddressOf(pair->public_key)));
  auto back = DecryptKey(*json, "pass");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, pair->private_key);
}

TEST(KeystoreTest, KeyFileNameFollowsTheKeyStoreConvention) {
  using namespace std::chrono;
  // The nanoseconds must survive the cast to the system clock's own tick: with a microsecond
  // clock, 123456789 would become 123456000 and the expected name would not match.
  const sys_time<nanoseconds> t = sys_days{2026y / 12 / 15} + 12h + 4min + 5s + 123456789ns;
  Address address{};
  address[19] = 0xab;
  EXPECT_EQ(KeyFileName(time_point_cast<system_clock::duration>(t), address),
            "UTC--2026-12-15T12-04-05.123456789Z--00000000000000000000000000000000000000ab");
}

TEST(KeystoreTest, NewAccountKeepsItsPassPhraseReadableByTheDeviceOnly) {
  fakes::TempDir tmp("keelbox-keystore");
  // The test does not create "home" itself, so account creation has to make the parent directories
  // too.
  const std::string dir = (tmp / "home/.keystore").string();
  auto account = CreateEthAccount(dir, std::chrono::system_clock::now(), {.n = 1024});
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->address.size(), 42u);
  EXPECT_EQ(account->pubkey.size(), 130u);
  EXPECT_TRUE(account->pubkey.starts_with("04"));

  EXPECT_EQ(ModeOf(dir), 0700u);
  const auto phrase_path = std::filesystem::path(dir) / kPassPhraseFile;
  EXPECT_EQ(ModeOf(phrase_path), 0600u);
  std::vector<std::filesystem::path> key_files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The pass phrase file lives in the same directory, so key files are told apart by their name
    // prefix.
    if (e.path().filename().string().starts_with("UTC--")) key_files.push_back(e.path());
  }
  ASSERT_EQ(key_files.size(), 1u);
  EXPECT_EQ(ModeOf(key_files[0]), 0600u);

  // The device recovers the pass phrase and unlocks its key with it.
  auto phrase = ReadPassPhrase(dir);
  ASSERT_TRUE(phrase) << phrase.error().message;
  EXPECT_EQ(phrase->size(), 64u);
  // No scrypt parameters are passed in, so decryption has to take them from the JSON.
  auto key = DecryptKey(Slurp(key_files[0]), *phrase);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(Hex(PublicKeyOf(*key).value()), account->pubkey);
  EXPECT_EQ(ChecksumAddress(AddressOf(PublicKeyOf(*key).value())), account->address);
}

TEST(KeystoreTest, UnwritableDirectoryNamesTheStep) {
  fakes::TempDir tmp("keelbox-keystore");
  // A regular file stands where a parent directory is needed, which makes creation fail even for
  // root, whom permission bits would not stop.
  tmp.Write("file", "x");
  auto account = CreateEthAccount((tmp / "file/.keystore").string(),
                                  std::chrono::system_clock::now(), {.n = 1024});
  ASSERT_FALSE(account);
  EXPECT_TRUE(account.error().message.starts_with("failed to create keystore directory: "));
}

}  // namespace
}  // namespace keelbox::wallet
