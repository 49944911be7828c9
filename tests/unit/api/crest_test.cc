// The device information routes through a real server on a loopback port, a SQLite database in
// a temp dir, a scripted command runner and a manual clock.
#include "api/v1/crest.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/log_writer.h"
#include "core/net_interfaces.h"
#include "core/settings.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "fakes/fake_runner.h"
#include "fakes/jwt.h"
#include "http/server.h"
#include "security/tokens.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {
namespace {

namespace fs = std::filesystem;
using fakes::Client;
using fakes::Reply;

// DeviceAuth stores this as the bucket's token_key and signs the accepted token with it. The
// refusal cases depend on the match: a token signed with any other string must not pass.
const std::string kOwnerKey = "owner-key-of-mybucket";
// The runner is scripted for this exact argv, and the recorded calls are compared with it, so a
// change in the docker command line has to be made here too.
const std::vector<std::string> kDockerArgv = {"docker", "ps", "-a", "--format",
                                              "{{.Names}}: {{.Status}}"};
const std::vector<std::string> kUptimeArgv = {"uptime", "-s"};

// Spins until `done` holds; gives up after a generous while so that a fault fails the test
// instead of hanging it.
template <class F>
bool WaitUntil(F done) {
  // The steady clock keeps the 20 second limit independent of changes to the wall time and of the
  // manual test clock.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A device token as the storage side issues it: HS256 over the claims with the owner key.
std::string DeviceToken(std::string_view device_id, std::string_view key) {
  // The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  return fakes::MakeJwt("{\"device_id\":\"" + std::string(device_id) + "\"}", key);
}

// Takes a result that is already JSON text. Most tests compare the whole body with it byte for
// byte, so the order of fields and the spacing count as part of the expected answer.
std::string Ok(const std::string& result) {
  return R"({"code":200,"message":"Response success","result":)" + result + "}";
}

// Local time as the "device" record writes it.
std::string LocalText(core::Clock::SystemTime t) {
  // Fractions of a second are floored away first, because to_time_t may either round or truncate
  // them, and the expected text could then be one second off.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  // strftime returns the length without the terminating zero. A date with a four-digit year takes
  // 19 characters, well inside the buffer; if the text did not fit, the result would be an empty
  // string.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// One entry of an archive read back with libzip.
struct ZipEntry {
  std::string name;
  std::string data;
  int32_t method = -1;
  // Size inside the archive, before unpacking; the lexical order test compares it with the
  // original size to show that the log really shrank.
  uint64_t compressed = 0;
};

// Opens `bytes` as a zip archive with the consistency checks on; nullopt when it is not one.
std::optional<std::vector<ZipEntry>> ReadZip(const std::string& bytes) {
  // Reads every entry into memory in archive order, which the callers compare with the expected
  // order. A damaged archive is reported as a test failure here as well as through nullopt, so
  // callers only need to stop.
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip borrows the buffer and does not free it, so `bytes` has to outlive the
  // archive. A null source falls into the same failure branch as an archive that does not open.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (za == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&error);
    // Opening takes over the source only when it succeeds. After a failure it still belongs to
    // this function, while on success zip_discard releases it together with the archive.
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_error_fini(&error);
  std::vector<ZipEntry> entries;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.compressed = st.comp_size;
    // The buffer gets the unpacked size before the read, and the read must deliver exactly that
    // many bytes. A short read therefore shows up as a failure and not as trailing zeros.
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr) << e.name;
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    entries.push_back(std::move(e));
  }
  // Discarding closes the archive without writing anything back, which is all a read-only archive
  // needs.
  zip_discard(za);
  return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before a request can read it. Binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs Crest behind the base fixture's server. SetUp fills the configuration, then Serve builds
// the Crest object and registers its routes; tests add rows and scripted command answers and then
// send requests. Crest is kept as a member so that tests can also call it directly and look at its
// waiting counts.
class CrestTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base only returns from the base's function. The macro stops this one
    // too, since the lines below use what the base has set up.
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());

    zconfig_.mutable_pathconfig()->set_devicetype("/etc/keelbox/order_id");  // no such file
    // This value also forms the download's file name, as in crest_log.zip. Several tests change
    // the configuration after Serve and expect the next request to see the new value.
    zconfig_.mutable_deploy()->set_device_type("crest");
    zconfig_.mutable_log()->set_keelbox("/var/log/keelbox");
    zconfig_.mutable_log()->set_iot("/var/log/iot");
    zconfig_.mutable_mpdserjson()->set_log("/data/mpd/log");

    fs::create_directories(Under("/tmp"));  // where archives are assembled
    Serve();
  }

  void Serve() {
    // The dependencies are taken from the fixture when this callback runs, including the database
    // behind db_. After db_ is replaced, Serve has to run again to build a Crest on the new one.
    StartServing([this](http::Server& s) {
      crest_ = std::make_unique<Crest>(
          device::DeviceDeps{{scratch_->paths(), clock_, runner_, net_, http_, env_}, *db_, zconfig_},
          s.Authentication());
      crest_->RegisterRoutes(s.Routes());
    });
  }

  // The daemon started on a database whose tables' pages are garbage (a damaged disk): it opens
  // (its schema is whole; a file that is no database at all ends the start), and every read of
  // those tables fails.
  void GarbleTheTables() {
    // The order matters: first no request may be running, then the Crest object that was given the
    // database goes, and only then the database itself is closed. Otherwise something could still
    // use a closed connection, or keep the file open while it is overwritten.
    StopServer();
    crest_.reset();
    db_.reset();  // the last connection writes the log's pages into the file
    const std::string file = scratch_->SqliteFile();
    std::vector<int64_t> pages;
    int64_t page_size = 0;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Lists the first page of each table. The schema lives on page 1 and has no row of its own in
    // sqlite_master, so it is not in the list and stays readable.
    sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE type='table'", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(raw, "PRAGMA page_size", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) page_size = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    // With no pages or a page size of zero nothing useful would be overwritten, and the test would
    // then run against a healthy database.
    ASSERT_FALSE(pages.empty());
    ASSERT_GT(page_size, 0);
    {
      // Opening for both reading and writing keeps the existing content; output alone would
      // truncate the file. The enclosing block closes the stream, so the bytes are in the file
      // before it is opened again.
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      for (int64_t page : pages) {
        // SQLite numbers pages from 1, so with 4096-byte pages, page 3 starts at offset 8192.
        f.seekp((page - 1) * page_size);
        f << std::string(static_cast<size_t>(page_size), 'x');
      }
    }
    auto opened = scratch_->Open(clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
    Serve();
  }

  std::string Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    // Refusals and failures also arrive with HTTP status 200 and carry their own code in the JSON
    // body, so the status check here holds for them too. The body is returned even when a check
    // fails.
    const Reply r = client_->Get(path, headers);
    EXPECT_EQ(r.curl_code, 0) << path;
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  }

  // The sandbox path of an absolute path.
  fs::path Under(const std::string& path) const { return scratch_->paths().Resolve(path); }

  template <class E>
  int64_t Insert(E row) {
    // Returns the new row's id, or 0 after recording a failure. The error text is only evaluated
    // when the check fails, so error() is not called on a successful result.
    auto id = db_->Create(row);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }

  // Whether the root's temporary directory holds nothing (no archive left behind).
  bool TempIsEmpty() const { return fs::is_empty(Under("/tmp")); }

  // The device record, the owner bucket and the token the device-token check accepts.
  std::string DeviceAuth() {
    // Both rows are needed: the device row holds the id that the token's claim must name, and the
    // bucket row holds the key that the signature must match. Rows are inserted on each call, so a
    // test calls this once and keeps the header.
    db::CrestEntity device;
    device.device_id = "dev-1";
    Insert(device);
    db::StorageAccessInfoEntity bucket;
    bucket.bucket = "mybucket";
    bucket.token_key = kOwnerKey;
    Insert(bucket);
    return "Authorization: Bearer " + DeviceToken("dev-1", kOwnerKey);
  }

  // Stands in for uptime, df, docker and ping. Tests script an answer per argv and then check
  // which commands were really asked for.
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  // Being the last member, it is destroyed before the runner, the interfaces and the HTTP client
  // that it was given.
  std::unique_ptr<Crest> crest_;
};

// ---- device and service records ----

TEST_F(CrestTest, EmptyDatabaseGivesEmptyRecords) {
  // Both info routes give the same answer here; they only come apart once there are network fields
  // or accounts to show.
  const std::string empty_info =
      R"({"ipaddress":"","device_id":"","device_type":"","bind":false,"svc_state":"",)"
      R"("version":"","domain":"","ap_ssid":"","wifi_state":""})";
  EXPECT_EQ(Get("/v1/get_crest_info"), Ok(empty_info));
  EXPECT_EQ(Get("/v1/get_device_info"), Ok(empty_info));
  EXPECT_EQ(Get("/v1/get_service_info"),
            Ok(R"({"device_id":"","device_type":"","device_name":"","cbs_state":"",)"
               R"("ipfs_state":"","cyfs_state":"","ipfs_service_state":"",)"
               R"("cyfs_service_state":"","device_id_real":"","cbs_token":"","svc_state":"",)"
               R"("ap_ssid":"","wifi_state":""})"));
  EXPECT_EQ(Get("/v1/device"),
            Ok(R"({"device_id":"","user_uuid":"","user_name":"","hostname":"",)"
               R"("client_version":"","update_available":false,"os":"","created":"",)"
               R"("headctrl_url":"","pubkey":"","address":"","wgpubkey":"","peerid":"",)"
               R"("total_space_size":0,"available_size":0,"available_time":0,"miner_pool":0,)"
               R"("miner_pool_available":false,"storage_pool_info":[],"device_wallet_info":[]})"));

  // A missing row is not a failure for the client, so the log is the only place where it can be
  // seen. The texts are matched exactly and have to change together with the messages.
  const std::string logs = log_->text();
  EXPECT_NE(logs.find("Failed to query crest information based on idrecord not found"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Failed to query AccountEntity information: record not found"),
            std::string::npos);
  EXPECT_NE(logs.find("Failed to query AccountEntity information based on idrecord not found"),
            std::string::npos);
}

// A database that cannot be read (a file that is not a database, a table gone) made these
// routes answer success with every field empty, as for a device that was never set up. They
// answer the failure instead; a row that is not there still leaves its fields empty (above).
TEST_F(CrestTest, ReadsOfADatabaseThatCannotBeReadAnswerTheFailure) {
  // The client gets this one general message whatever table is at fault; the cause goes to the log
  // only, which is checked at the end of each case.
  const std::string failed =
      R"({"code":400,"message":"Failed to read the device information","result":null})";
  const std::vector<std::string> routes = {"/v1/get_crest_info", "/v1/get_device_info",
                                           "/v1/get_service_info", "/v1/device"};
  const std::vector<std::string> all = routes;
  const std::vector<std::string> detail = {"/v1/device"};
  // Each case damages one table, or all of them, and lists the routes that must fail. The account
  // case leaves out /v1/get_service_info, which answers a request without a token even when that
  // table is gone.
  struct Case {
    const char* table;  // dropped; "" garbles the pages of every table
    std::vector<std::string> failing;
  } cases[] = {
      {"", all},
      {"crest_global", all},
      {"service", all},
      {"account", {"/v1/get_crest_info", "/v1/get_device_info", "/v1/device"}},
      {"hc", detail},
      {"wallet_account", detail},
      {"miner_register", detail},
      {"storage_pool", detail},
      {"device_wallet", detail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Rebuilds the fixture so that each case starts from a whole database; otherwise a table
    // dropped by one case would still be missing in the next. The framework's own SetUp and
    // TearDown surround the test body, so this pair keeps the calls balanced.
    TearDown();
    SetUp();
    // The rows go in before the damage, because an insert into a dropped table would itself fail.
    Insert(db::CrestEntity{});
    Insert(db::ServiceEntity{});
    if (*c.table == '\0') {
      // The helper uses fatal checks, which only leave the helper. Without the macro the loop
      // would go on with a half-prepared database.
      ASSERT_NO_FATAL_FAILURE(GarbleTheTables());
    } else {
      ASSERT_TRUE(db_->Exec(std::string("DROP TABLE ") + c.table));
    }
    for (const auto& route : routes) {
      SCOPED_TRACE(route);
      const std::string answer = Get(route);
      // Routes outside the list must still succeed, which shows that one lost table does not take
      // down answers that do not need it.
      if (std::find(c.failing.begin(), c.failing.end(), route) != c.failing.end()) {
        EXPECT_EQ(answer, failed);
      } else {
        EXPECT_TRUE(answer.starts_with(R"({"code":200,)")) << answer;
      }
    }
    EXPECT_NE(log_->text().find("Failed to read the device information: "), std::string::npos);
    if (*c.table == '\0') {
      // This is SQLite's own text for a corrupt database, which shows that the reads failed on the
      // garbled pages and not on a missing table.
      EXPECT_NE(log_->text().find("database disk image is malformed"), std::string::npos);
    }
  }
}

TEST_F(CrestTest, ServiceInfoShowsTheStorageTokenOnlyToTheOwner) {
  // Inserts the device and the bucket, without which even the correctly signed device token would
  // be refused.
  const std::string device_auth = DeviceAuth();
  db::ServiceEntity service;
  service.cbs_token = "cbs-secret";
  service.svc_state = "running";
  Insert(service);
  db::AccountEntity alice;
  alice.username = "alice";
  alice.status = 1;
  const int64_t alice_id = Insert(alice);
  db::AccountEntity bob;  // disabled
  bob.username = "bob";
  bob.status = 0;
  const int64_t bob_id = Insert(bob);
  // If a token could not be made, the header would hold only the scheme and count as no token, so
  // the case that expects the secret to be shown would fail.
  auto user = [&](int64_t id, const std::string& name) {
    return "Authorization: Bearer " + tokens_.GenerateToken(id, name).value_or("");
  };

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    bool shown;
  };
  // Most refused cases differ from an accepted one in a single point, such as the key, the device
  // or the account's status. An id of alice_id + 100 is beyond the two accounts inserted above, so
  // the token is well signed but names nobody.
  const std::vector<Case> cases = {
      {"no token", {}, false},
      {"only the scheme", {"Authorization: Bearer"}, false},
      {"junk", {"Authorization: Bearer not.a.token"}, false},
      {"device token, other key",
       {"Authorization: Bearer " + DeviceToken("dev-1", "other")},
       false},
      {"device token, unknown device",
       {"Authorization: Bearer " + DeviceToken("dev-2", kOwnerKey)},
       false},
      {"user token of a disabled account", {user(bob_id, "bob")}, false},
      {"user token of no account", {user(alice_id + 100, "carol")}, false},
      {"user token, other key",
       {"Authorization: Bearer " +
        security::Tokens(kUserKey, kUserKey, clock_).GenerateToken(alice_id, "alice").value_or("")},
       false},
      {"device token", {device_auth}, true},
      {"user token", {user(alice_id, "alice")}, true},
  };
  for (const auto& c : cases) {
    const std::string body = Get("/v1/get_service_info", c.headers);
    // The field is present in both outcomes, with an empty string when the caller may not see the
    // token. Searching for the name and value together tells the two apart.
    EXPECT_NE(body.find(c.shown ? R"("cbs_token":"cbs-secret")" : R"("cbs_token":"")"),
              std::string::npos)
        << c.name << ": " << body;
    // The rest of the answer is the same for everyone, never a refusal.
    EXPECT_NE(body.find(R"({"code":200,"message":"Response success")"), std::string::npos)
        << c.name;
    EXPECT_NE(body.find(R"("svc_state":"running")"), std::string::npos) << c.name;
  }
}

// Both routes read the same rows. The crest route leaves ap_ssid and wifi_state empty and takes
// the binding from the first account of any kind, while the device route shows the network and
// looks only at "tessel_crest" accounts.
TEST_F(CrestTest, CrestInfoAndDeviceInfoDifferInNetworkAndBinding) {
  db::CrestEntity device;
  device.ipaddress = "192.168.1.20";
  device.device_id = "dev-1";
  device.device_type = "crest";
  device.device_name = "tessel_crest_ab12c";
  device.domain = "dev-1.example.net";
  device.ap_ssid = "crest-0123456789ab";
  device.wifi_state = "connected";
  // Since the whole bodies are compared, a password that found its way into an answer would fail
  // the test.
  device.password = "never shown";
  Insert(device);
  db::ServiceEntity service;
  service.svc_state = "finish";
  service.version = "2.4.1";
  service.cbs_state = "running";
  service.ipfs_state = "finish";
  service.cyfs_state = "failed";
  service.ipfs_service_state = "start";
  service.cyfs_service_state = "stop";
  service.device_id_real = "real-1";
  service.cbs_token = "cbs-token";
  Insert(service);
  // Asked without a token: the storage token is left out.
  EXPECT_EQ(Get("/v1/get_service_info"),
            Ok(R"({"device_id":"dev-1","device_type":"crest","device_name":"tessel_crest_ab12c",)"
               R"("cbs_state":"running","ipfs_state":"finish","cyfs_state":"failed",)"
               R"("ipfs_service_state":"start","cyfs_service_state":"stop",)"
               R"("device_id_real":"real-1","cbs_token":"","svc_state":"finish",)"
               R"("ap_ssid":"crest-0123456789ab","wifi_state":"connected"})"));

  auto info = [](bool bind, bool network) {
    return Ok(R"({"ipaddress":"192.168.1.20","device_id":"dev-1","device_type":"crest","bind":)" +
              std::string(bind ? "true" : "false") +
              R"(,"svc_state":"finish","version":"2.4.1","domain":"dev-1.example.net",)" +
              (network ? R"("ap_ssid":"crest-0123456789ab","wifi_state":"connected"})"
                       : R"("ap_ssid":"","wifi_state":""})"));
  };
  struct Account {
    std::string device_type;
    bool bind;
  };
  struct Case {
    std::string what;
    std::vector<Account> accounts;
    bool crest_bind;   // from the first account of any kind
    bool device_bind;  // from the first "tessel_crest" account
  };
  // The mixed cases tell the two rules apart. With an unbound "other" account first and a bound
  // "tessel_crest" one second, the crest route says false and the device route says true; swapping
  // the flags swaps the answers.
  const std::vector<Case> cases = {
      {"no account", {}, false, false},
      {"bound account of another kind", {{"other", true}}, true, false},
      {"bound local account", {{"tessel_crest", true}}, true, true},
      {"unbound other first, bound local second",
       {{"other", false}, {"tessel_crest", true}},
       false,
       true},
      {"bound other first, unbound local second",
       {{"other", true}, {"tessel_crest", false}},
       true,
       false},
  };
  for (const auto& c : cases) {
    // The condition matches every row, so "first account" means the first one of this case and not
    // one left from an earlier case.
    ASSERT_TRUE(db_->DeletePermanently<db::AccountEntity>("1=1").has_value());
    for (const auto& a : c.accounts) {
      db::AccountEntity account;
      account.username = "owner";
      account.device_type = a.device_type;
      account.bind = a.bind;
      // Insertion order is part of the case, because the crest route goes by the first account.
      Insert(account);
    }
    EXPECT_EQ(Get("/v1/get_crest_info"), info(c.crest_bind, false)) << c.what;
    EXPECT_EQ(Get("/v1/get_device_info"), info(c.device_bind, true)) << c.what;
  }
}

// Fills every table behind /v1/device with distinct values, so the answer shows where a field
// comes from: user_name is taken from the hc row and not from the account, and address is the
// account's email.
TEST_F(CrestTest, DeviceDetailFigures) {
  db::CrestEntity device;
  device.device_id = "dev-1";
  device.device_type = "crest";
  device.hostname = "crest-host";
  device.os = "Linux crest 6.1.0";
  device.wgpubkey = "wg-pub";
  device.peer_id = "12D3KooW";
  // Stored as text and with a fraction. The answer has it in bytes, as 1000 GiB plus half a GiB,
  // so the fraction must survive the conversion.
  device.data_disk_size = "1000.5";
  Insert(device);
  db::AccountEntity account;
  account.username = "owner";
  account.user_uuid = "uuid-1";
  account.email = "owner@example.com";
  Insert(account);
  db::HcEntity hc;
  hc.user_name = "hc-user";
  hc.hc_broker = "tcp://hc.example.net:1883";
  Insert(hc);
  db::ServiceEntity service;
  service.version = "2.4.1";
  Insert(service);
  db::WalletAccountEntity wallet_account;
  wallet_account.pubkey = "0xpub";
  Insert(wallet_account);
  for (auto [peer, uuid] : {std::pair{"peer-a", "uuid-a"}, std::pair{"peer-b", "uuid-b"}}) {
    db::StoragePoolEntity pool;
    pool.storage_pool_peer_id = peer;
    pool.storage_pool_uuid = uuid;
    Insert(pool);
  }
  db::CrestWalletEntity device_wallet;
  device_wallet.version = "1";
  device_wallet.wallet_addr = "0xabc";
  device_wallet.wallet_type = "eth";
  // Only the version, address and type of a device wallet are expected in the answer, so this
  // value must not turn up there.
  device_wallet.pub_key = "not listed";
  Insert(device_wallet);

  // Active shares count when their space is a whole number of GB.
  struct Share {
    std::string space;
    std::string status;
    int64_t is_delete;
  };
  // The shares that count are 100, 20 and 3, which makes a miner_pool of 123 GiB. The free space
  // is the disk less that sum: 1000.5 - 123 = 877.5 GiB.
  for (const Share& s : std::vector<Share>{
           {"100", "finish", 0},
           {"20", "finish", 0},
           {"abc", "finish", 0},      // not a number: logged and skipped
           {"2.5", "finish", 0},      // not a whole number: skipped
           {"7", "initializing", 0},  // not active yet
           {"9", "finish", 1},        // removed
           {"3", "", 0},              // status NULL below: active
       }) {
    db::MinerRegisterEntity share;
    share.space = s.space;
    share.status = s.status;
    share.is_delete = s.is_delete;
    Insert(share);
  }
  // The row above was stored with an empty status, and a direct statement turns it into NULL. Its
  // space of '3' is unique in the list, so no other share is touched.
  scratch_->Exec("UPDATE miner_register SET status = NULL WHERE space = '3'");
  runner_.On(kUptimeArgv, "2024-05-01 07:31:15\n");  // 59 minutes before the clock

  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Only the uptime differs between the two requests, so the hours are the only parameter and
  // everything else must come out the same twice.
  auto expected = [&](uint64_t hours) {
    return Ok(
        R"({"device_id":"dev-1","user_uuid":"uuid-1","user_name":"hc-user",)"
        R"("hostname":"crest-host","client_version":"2.4.1","update_available":false,)"
        R"("os":"Linux crest 6.1.0","created":")" +
        LocalText(db::testing::TestEpoch()) +
        R"(","headctrl_url":"tcp://hc.example.net:1883","pubkey":"0xpub",)"
        R"("address":"owner@example.com","wgpubkey":"wg-pub","peerid":"12D3KooW",)"
        R"("total_space_size":)" +
        std::to_string(1000 * kGiB + kGiB / 2) + R"(,"available_size":)" +
        std::to_string(877 * kGiB + kGiB / 2) + R"(,"available_time":)" + std::to_string(hours) +
        R"(,"miner_pool":)" + std::to_string(123 * kGiB) +
        R"(,"miner_pool_available":true,"storage_pool_info":[)"
        R"({"storage_pool_peer_id":"peer-a","storage_pool_uuid":"uuid-a"},)"
        R"({"storage_pool_peer_id":"peer-b","storage_pool_uuid":"uuid-b"}],)"
        R"("device_wallet_info":[{"version":"1","wallet_addr":"0xabc","wallet_type":"eth"}]})");
  };
  EXPECT_EQ(Get("/v1/device"), expected(0));
  const std::string logs = log_->text();
  // The log escapes the quotes around the value, hence the backslashes in the raw string. A share
  // that cannot be parsed is reported here but does not fail the request.
  EXPECT_NE(logs.find(R"(Convert space failed: parsing \"abc\": invalid syntax)"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(R"(Convert space failed: parsing \"2.5\": invalid syntax)"),
            std::string::npos);

  // Hours are cut off and not rounded. The clock stands at 08:30:15 on 2024-05-01, which is 49
  // hours, 59 minutes and 59 seconds after this start; that gives 49, just as 59 minutes gave 0
  // above.
  runner_.On(kUptimeArgv, "2024-04-29 06:30:16\n");  // 2 days, 1 hour and 59 minutes
  EXPECT_EQ(Get("/v1/device"), expected(49));
}

TEST_F(CrestTest, DeviceDetailWithoutDiskSizeOrShares) {
  db::CrestEntity device;
  device.device_id = "dev-1";
  device.device_type = "crest";
  Insert(device);
  // Without data_disk_size the free space comes from the root file system: 98G counts as 80.
  runner_.On({"df", "-h", scratch_->paths().Resolve("/")},
             "Filesystem Size Used Avail Use% Mounted on\n/dev/sda2 98G 40G 53G 43% /\n");
  // This is taken off the rounded disk size: 80 - 30 leaves the 50 GiB expected below. The Avail
  // column's 53G plays no part, and total_space_size stays 0 because no disk size is stored.
  zconfig_.mutable_minerpool()->set_default_sys_size(30);
  const std::string body = Get("/v1/device");
  EXPECT_NE(
      body.find(R"("total_space_size":0,"available_size":)" + std::to_string(int64_t{50} << 30) +
                R"(,"available_time":0,"miner_pool":0,"miner_pool_available":false,)"),
      std::string::npos)
      << body;
}

// ---- containers and reachability ----

TEST_F(CrestTest, DockerStatusesAreReducedToOneWord) {
  struct Case {
    std::string what;
    std::optional<std::string> out;  // nullopt: docker cannot be started
    int exit_code;
    std::string result;
  };
  // The name is the text before the first separator, and the status becomes Up, Exited, Failed or
  // else Unknown. The match is case-sensitive, so "up 1 hour" is Unknown. Names come out sorted,
  // lines without a separator are dropped, and a result without any names is written as [] and not
  // as {}.
  const std::vector<Case> cases = {
      {"mixed listing",
       "web: Up 3 hours (healthy)\n"
       "old: Exited (0) 2 days ago\n"
       "new: Created\n"
       "bad: Failed to start\n"
       "restarting: Restarting (1) 5 seconds ago\n"
       "odd: name: Up 2 minutes\n"
       "no separator line\n"
       "\n"
       "lower: up 1 hour\n",
       0,
       R"({"bad":"Failed","lower":"Unknown","new":"Unknown","odd":"Up","old":"Exited",)"
       R"("restarting":"Unknown","web":"Up"})"},
      {"later line of the same name wins", "a: Exited (1)\na: Up 1 second\n", 0, R"({"a":"Up"})"},
      {"empty listing", "", 0, "[]"},
      {"only lines without a separator", "header\n", 0, "[]"},
      {"docker fails", "Cannot connect to the Docker daemon\n", 1, "[]"},
      {"docker not installed", std::nullopt, 0, "[]"},
  };
  for (const auto& c : cases) {
    if (c.out) {
      runner_.On(kDockerArgv, *c.out, c.exit_code);
    } else {
      // A program that cannot be started is a different failure from one that exits with an error.
      // Both must end in the same empty list.
      runner_.OnStartError(kDockerArgv);
    }
    EXPECT_EQ(Get("/v1/docker"), Ok(c.result)) << c.what;
    // Exactly one docker call per request is expected. Taking the calls also has to empty the
    // record, or the next case would see this one's call as well.
    EXPECT_EQ(runner_.TakeCalls(), std::vector<std::vector<std::string>>{kDockerArgv}) << c.what;
  }
  EXPECT_NE(log_->text().find("failed to execute docker command: exit status 1"),
            std::string::npos);
}

TEST_F(CrestTest, DetectedNetPingsTheHostOfTheMakersServer) {
  struct Case {
    std::string tessel_ip;
    std::string repo_domain;
    std::string host;           // what is pinged
    std::optional<int> status;  // nullopt: ping cannot be started
    bool reachable;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"https://hub.example.com", "repo.example.com", "hub.example.com", 0, true,
       "Net Status , OK"},
      {"http://10.0.0.7", "", "10.0.0.7", 0, true, "netType is 10.0.0.7"},
      {"", "https://repo.example.com", "repo.example.com", 0, true, "netType is repo.example.com"},
      {"hub.example.com", "", "hub.example.com", 1, false,
       "NetRepoWorkStatus failed :exit status 1"},
      {"hub.example.com", "", "hub.example.com", std::nullopt, false,
       "NetRepoWorkStatus failed :exec: not found"},
  };
  for (const auto& c : cases) {
    zconfig_.mutable_deploy()->set_tesselip(c.tessel_ip);
    zconfig_.mutable_deploy()->set_repodomain(c.repo_domain);
    // One echo request with a wait of five seconds, so a host that is down delays the answer only
    // briefly.
    const std::vector<std::string> argv = {"ping", c.host, "-c", "1", "-W", "5"};
    if (c.status) {
      runner_.On(argv, "", *c.status);
    } else {
      runner_.OnStartError(argv);
    }
    // Several cases use the same host and log similar lines, so the log is emptied to make sure
    // that the text found below belongs to this request.
    log_->Clear();
    EXPECT_EQ(Get("/v1/detected_net"),
              Ok(std::string(R"({"detected_net":)") + (c.reachable ? "true" : "false") + "}"))
        << c.tessel_ip;
    EXPECT_EQ(runner_.TakeCalls(), std::vector<std::vector<std::string>>{argv}) << c.tessel_ip;
    const std::string logs = log_->text();
    EXPECT_NE(logs.find(c.log), std::string::npos) << logs;
    // Only the date is matched; the time of day after it is left open.
    EXPECT_NE(logs.find("NetWorkStatus Start : 2024-05-01 "), std::string::npos) << logs;
    EXPECT_NE(logs.find("NetWorkStatus End : 2024-05-01 "), std::string::npos) << logs;
    // Later cases ping the same host, so the scripted answer is removed and cannot serve one of
    // them by mistake.
    runner_.Forget(argv);
  }
}

// The request that runs the ping is held inside the runner until the other five wait for its
// result. All six must then get the same answer from a single recorded call.
TEST_F(CrestTest, ConcurrentNetChecksShareOnePing) {
  zconfig_.mutable_deploy()->set_tesselip("https://hub.example.com");
  const std::vector<std::string> argv = {"ping", "hub.example.com", "-c", "1", "-W", "5"};
  runner_.On(argv, "", 0);
  constexpr size_t kRequests = 6;
  // The ping answers only once every other request waits for it.
  std::atomic<bool> all_waited = false;
  // The hook runs in the request that owns the ping. If the requests did not share it, the count
  // would never reach 5, WaitUntil would give up and all_waited would stay false, so the test
  // fails instead of hanging. The flag is atomic because another thread writes it.
  runner_.BeforeAnswer([&] {
    all_waited = WaitUntil(
        [&] { return crest_->NetChecksWaitingForTest("hub.example.com") == kRequests - 1; });
  });
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves its contents. The bodies are read only after all threads are joined.
  std::vector<std::string> bodies(kRequests);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      Client client("http://127.0.0.1:" + std::to_string(server_->Port()));
      bodies[i] = client.Get("/v1/detected_net").body;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_waited);
  for (const auto& body : bodies) EXPECT_EQ(body, Ok(R"({"detected_net":true})"));
  EXPECT_EQ(runner_.TakeCalls(), std::vector<std::vector<std::string>>{argv});

  // A later check runs its own ping.
  runner_.BeforeAnswer(nullptr);
  // The scripted answer now fails. Getting false shows that the earlier result was shared only
  // with those who waited and was not kept for later.
  runner_.On(argv, "", 1);
  EXPECT_EQ(Get("/v1/detected_net"), Ok(R"({"detected_net":false})"));
  EXPECT_EQ(runner_.TakeCalls(), std::vector<std::vector<std::string>>{argv});
}

// ---- log archive ----

TEST_F(CrestTest, DownloadLogsNeedsTheDeviceToken) {
  const std::string auth = DeviceAuth();
  struct Case {
    std::vector<std::string> headers;
    std::string body;  // empty: the archive
  };
  // The cases follow the order of the checks: a header without a token is treated like no header,
  // then the signature is checked, and last the device id. A bad signature has a code of its own,
  // 420, while the other refusals use 400.
  const std::vector<Case> cases = {
      {{}, R"({"code":400,"message":"token must exist","result":null})"},
      {{"Authorization: Bearer"}, R"({"code":400,"message":"token must exist","result":null})"},
      {{"Authorization: Bearer " + DeviceToken("dev-1", "another-key")},
       R"({"code":420,"message":"token parsing error","result":null})"},
      {{"Authorization: Bearer " + DeviceToken("dev-2", kOwnerKey)},
       R"({"code":400,"message":"The current token is illegal","result":null})"},
      {{auth}, ""},
  };
  for (const auto& c : cases) {
    const Reply r = client_->Get("/v1/download_logs", c.headers);
    ASSERT_EQ(r.curl_code, 0);
    EXPECT_EQ(r.status, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << (c.headers.empty() ? "no header" : c.headers[0]);
      continue;
    }
    EXPECT_EQ(r.Header("content-type"), "application/zip");
  }
}

TEST_F(CrestTest, WithoutLogDirectoriesTheArchiveIsEmpty) {
  const std::string auth = DeviceAuth();
  const Reply r = client_->Get("/v1/download_logs", {auth});
  ASSERT_EQ(r.curl_code, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/zip");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=crest_log.zip");
  // Even with nothing to pack, the body has to be a well-formed archive that passes the
  // consistency checks, not an empty response.
  const auto entries = ReadZip(r.body);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(TempIsEmpty());
}

// Checks the names, order and content of the entries when two trees are merged into one archive.
// Both trees share the root of the archive, so "./" is listed once although each tree has a top
// directory.
TEST_F(CrestTest, ArchiveHoldsEveryTreeInLexicalOrder) {
  const std::string auth = DeviceAuth();
  zconfig_.mutable_deploy()->set_device_type("crestio");
  const fs::path keelbox = Under("/var/log/keelbox");
  const fs::path iot = Under("/var/log/iot");
  // Compressible, and larger than any single read.
  std::string big;
  // The lines repeat after 50, which makes the text highly compressible. It comes to 516,000
  // bytes.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i % 50) + " of the daemon log\n";
  WriteFile(keelbox / "keelbox.log", big);
  WriteFile(keelbox / "keelbox.log.1714550000", "older day\n");
  // Sits next to the directory "archive" to pin down the order. The walk sorts names within a
  // directory, so "archive" and all it holds come before "archive.log"; sorting whole paths would
  // turn that round, because '.' sorts before '/'.
  WriteFile(keelbox / "archive.log", "");
  WriteFile(keelbox / "archive" / "old.log", "old\n");
  WriteFile(keelbox / "archive" / "deep" / "x.log", "deep\n");
  // None of the three links appears in the expected names, whether it points to a file, a
  // directory or nothing. Links are neither followed nor stored.
  fs::create_symlink(keelbox / "keelbox.log", keelbox / "current");
  fs::create_directory_symlink(keelbox / "archive", keelbox / "linked");
  fs::create_symlink(keelbox / "missing", keelbox / "dangling");
  WriteFile(iot / "sensor.log", "t=21.5\n");
  // The name is already taken by the first tree, so this file is left out; the content check below
  // expects the first tree's text under that name.
  WriteFile(iot / "keelbox.log", "same name in another tree\n");
  // A directory without files still gets an entry of its own, "empty/".
  fs::create_directories(iot / "empty");
  // mpdSerJson.log does not exist and is left out.

  const Reply r = client_->Get("/v1/download_logs", {auth});
  ASSERT_EQ(r.curl_code, 0);
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=crestio_log.zip");
  const auto entries = ReadZip(r.body);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(Names(*entries),
            (std::vector<std::string>{"./", "archive/", "archive/deep/", "archive/deep/x.log",
                                      "archive/old.log", "archive.log", "keelbox.log",
                                      "keelbox.log.1714550000", "empty/", "sensor.log"}));
  const std::map<std::string, std::string> contents = {
      {"archive/deep/x.log", "deep\n"},
      {"archive/old.log", "old\n"},
      {"archive.log", ""},
      {"keelbox.log", big},
      {"keelbox.log.1714550000", "older day\n"},
      {"sensor.log", "t=21.5\n"},
  };
  for (const auto& e : *entries) {
    auto it = contents.find(e.name);
    // Whatever is not in the table of contents must be a directory entry, recognised by the
    // trailing slash and holding no data.
    if (it == contents.end()) {
      EXPECT_TRUE(e.name.ends_with("/")) << e.name;
      EXPECT_EQ(e.data, "") << e.name;
      continue;
    }
    EXPECT_EQ(e.data, it->second) << e.name;
    // Deflate is expected for each file, including the empty archive.log.
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  const auto log_entry = std::find_if(entries->begin(), entries->end(),
                                      [](const ZipEntry& e) { return e.name == "keelbox.log"; });
  ASSERT_NE(log_entry, entries->end());
  // The log must shrink to less than a tenth, here below 51,600 bytes, so marking the entry as
  // deflated is not enough.
  EXPECT_LT(log_entry->compressed * 10, big.size());
  EXPECT_TRUE(TempIsEmpty());
}

// Two log trees and the entry names their archive holds.
std::vector<std::string> WriteSmallTrees(const fs::path& keelbox, const fs::path& iot) {
  WriteFile(keelbox / "keelbox.log", "today\n");
  WriteFile(keelbox / "old" / "keelbox.log.1", "yesterday\n");
  WriteFile(iot / "sensor.log", "t=21.5\n");
  // The order is part of the result: the first tree sorted by name, with "old/" followed by its
  // content, then the second tree without a second "./".
  return {"./", "keelbox.log", "old/", "old/keelbox.log.1", "sensor.log"};
}

TEST_F(CrestTest, TheArchiveIsStreamedFromAFileThatIsAlreadyGone) {
  const std::vector<std::string> names =
      WriteSmallTrees(Under("/var/log/keelbox"), Under("/var/log/iot"));
  http::Request req(http::Request::Init{.uri = "/v1/download_logs"});
  // Calls the handler directly and not over HTTP, because the open file in the response can be
  // examined only here. The request carries no token, as the token check is not part of the
  // handler itself.
  const http::Response r = crest_->DownloadLogs(req);
  ASSERT_NE(r.file, nullptr);  // not held in memory
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.content_type, "application/zip");
  EXPECT_EQ(r.headers,
            (http::StringPairs{{"Content-Disposition", "attachment; filename=crest_log.zip"}}));
  // No name on the disk is left: the bytes live only as long as the open file.
  EXPECT_TRUE(TempIsEmpty());
  struct stat st {};
  ASSERT_EQ(::fstat(r.file->fd(), &st), 0);
  // A link count of zero means that the file has no name left in any directory. The system frees
  // its space when the last descriptor is closed, so nothing has to be cleaned up after an
  // interrupted download.
  EXPECT_EQ(st.st_nlink, 0u);
  // The mask drops the file type bits and leaves the permissions: only the owning user may read or
  // write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(static_cast<uint64_t>(st.st_size), r.file->size());
  std::string bytes(r.file->size(), '\0');
  // pread takes its offset as an argument and needs no name, so the whole file can be read through
  // the descriptor wherever its position stands.
  ASSERT_EQ(::pread(r.file->fd(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  const auto entries = ReadZip(bytes);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(Names(*entries), names);
}

// The test holds the build lock itself until all three downloads queue behind it, then lets go and
// expects each of them to receive a complete archive.
TEST_F(CrestTest, ConcurrentDownloadsWaitForOneBuildAtATime) {
  const std::string auth = DeviceAuth();
  const std::vector<std::string> names =
      WriteSmallTrees(Under("/var/log/keelbox"), Under("/var/log/iot"));
  constexpr size_t kDownloads = 3;
  std::vector<Reply> replies(kDownloads);
  std::vector<std::thread> threads;
  {
    // A build in progress: the downloads queue behind it and start nothing of their own.
    auto building = crest_->HoldArchiveBuildForTest();
    for (size_t i = 0; i < kDownloads; ++i) {
      threads.emplace_back([&, i] {
        Client client("http://127.0.0.1:" + std::to_string(server_->Port()));
        replies[i] = client.Get("/v1/download_logs", {auth});
      });
    }
    // This has to be checked while the hold is still in place. It is not a fatal check, because
    // leaving the function here would destroy threads that have not been joined, which ends the
    // program.
    EXPECT_TRUE(WaitUntil([&] { return crest_->ArchiveBuildsWaitingForTest() == kDownloads; }));
    // The waiting downloads must not have created a temporary file yet; work on the archive begins
    // only once it is their turn.
    EXPECT_TRUE(TempIsEmpty());
  }
  // Joining comes after the block that holds the build. Inside it the downloads could not finish,
  // and both sides would wait for each other.
  for (auto& t : threads) t.join();
  for (const Reply& r : replies) {
    ASSERT_EQ(r.curl_code, 0);
    EXPECT_EQ(r.Header("content-type"), "application/zip");
    const auto entries = ReadZip(r.body);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(Names(*entries), names);
  }
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(CrestTest, AFailedWalkEndsThroughTheFaultGuard) {
  const std::string auth = DeviceAuth();
  WriteFile(Under("/var/log/plain-file"), "not a directory\n");
  // The path runs through a regular file, so lstat reports "not a directory". That is an error,
  // unlike a log directory that simply does not exist, which is skipped as the keelbox tree is
  // here.
  zconfig_.mutable_log()->set_iot("/var/log/plain-file/iot");
  const std::string path = Under("/var/log/plain-file/iot");
  EXPECT_EQ(Get("/v1/download_logs", {auth}),
            R"({"code":400,"message":"lstat )" + path + R"(: not a directory","result":null})");
  // The failure is logged twice on its way out, once for the compression and once for the
  // download, and both lines name the path.
  const std::string logs = log_->text();
  EXPECT_NE(logs.find("compress log failed is lstat " + path + ": not a directory"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("download log failed is lstat " + path + ": not a directory"),
            std::string::npos);
  // The failed build must also take its unfinished archive with it.
  EXPECT_TRUE(TempIsEmpty());
}

}  // namespace
}  // namespace keelbox::api::v1
