// The record conventions on a real database. The suite is instantiated once per engine:
// records_sqlite_test.cc (SQLite file in a temp dir) and records_mysql_test.cc (the MariaDB of
// scripts/services).
#include "records_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace keelbox::db {
namespace {

using testing::ColumnDesc;
using testing::Scratch;
using testing::TestEpoch;
using namespace std::chrono_literals;

// Every table with its own columns (after id, created_at, updated_at, deleted_at, memo), in
// creation order; i integer, t text, f flag.
const std::vector<std::pair<std::string, std::string>> kSchema = {
    {"account",
     "username t,password t,status i,vrel_account t,email t,device_type t,access_pass t,bind f,"
     "user_uuid t,bind_zeph f"},
    {"crest_global",
     "ipaddress t,password t,status i,username t,port t,device_id t,device_type t,device_name t,"
     "init_device_name t,is_sync f,peer_id t,rpc t,device t,order_id t,is_domain f,domain t,"
     "full_domain_name t,manufacturer t,baseboard t,product_name t,mac_address t,is_diy f,"
     "system_disk_size t,data_disk_size t,baseboard_uuid t,network_mode t,ap_ssid t,ap_pass t,"
     "wifi_state t,wifi_net t,wifi_ssid t,wifi_pass t,hostname t,os t,wgpubkey t"},
    {"service",
     "cbs_state t,ipfs_state t,cyfs_state t,ipfs_service_state t,cyfs_service_state t,"
     "vrel_account t,device_id_real t,device_type t,cbs_token t,svc_state t,version t,"
     "default_package f,use_cn_mirror f,retain_data f,rollback f,update_mpd f,deploy_type t"},
    {"task",
     "task_type t,status t,result t,task_obj t,associated_task_id i,uuid t,task_id i,content t,"
     "target t,task_name t,results t,error t,result_created_at t,ttl i"},
    {"cyfs_bind", "owner t,desc t,sec t,index i,task_id i"},
    {"storage_access_info",
     "tessel_id t,v_order_id t,bucket t,space t,token_key t,s_type t,typ t,access_key t,"
     "secret_key t,file_count i,file_total i"},
    {"miner_register",
     "space t,is_pin f,pin_size t,expire_on_week i,stake_asset t,vrel_account t,is_delete i,"
     "miner_pool_addr t,delete_data f,miner_pool_name t,status t,bucket t,version t,"
     "miner_pool_expire t,update_stack f,is_stake f,stake_sync f,new_stake_space t,"
     "new_stake_asset t,space_modify t,rent f"},
    {"version", "version t,is_delete f,components t"},
    {"app",
     "name t,state t,install_type t,version t,parms t,download_url t,install_ex_cmd t,"
     "un_install_ex_cmd t,upgrade_ex_cmd t,service_state t,start_ex_cmd t,stop_ex_cmd t"},
    {"app_version", "version t,name t"},
    {"app_sec", "port i,name t,password t"},
    {"net_info", "mac_address t,ip_address t,subnet_mask t,interface_name t"},
    {"disk_info", "disk_name t,sn t"},
    {"friend",
     "device_id t,bind f,user_uuid t,email t,peer_id t,vrel_account t,pub_key t,ip_address t"},
    {"hc", "bind f,hc_token t,hc_ip_addr t,hc_broker t,hc_common t,user_uuid t,user_name t"},
    {"wallet_account", "wallet_type t,address t,pubkey t"},
    {"storage_pool", "storage_pool_peer_id t,storage_pool_uuid t"},
    {"device_wallet", "version t,wallet_addr t,wallet_type t,pub_key t"},
    {"stake_miner",
     "space t,expire_on_week i,stake_asset t,is_delete i,status t,stake_memo t,stake_sync f,"
     "space_modify t"},
};

// "name type" for each expected column, types as the engine reports them.
std::vector<std::string> ExpectedColumns(const std::string& table, const std::string& own,
                                         Engine engine) {
  const bool sqlite = engine == Engine::kSqlite;
  // Maps the letters of kSchema to the type names each engine reports. The letter d does not occur
  // in kSchema; it serves the three time columns added below.
  const std::map<char, std::string> types = {
      {'i', sqlite ? "integer" : "bigint(20)"},
      {'t', sqlite ? "text" : "longtext"},
      {'f', sqlite ? "numeric" : "tinyint(1)"},
      {'d', sqlite ? "datetime" : "datetime(3)"},
  };
  std::vector<std::string> out;
  // cyfs_bind has none of the five common columns, so its list holds just its own.
  if (table != "cyfs_bind") {
    out = {"id " + types.at('i'), "created_at " + types.at('d'), "updated_at " + types.at('d'),
           "deleted_at " + types.at('d'), "memo " + types.at('t')};
  }
  std::stringstream in(own);
  std::string item;
  while (std::getline(in, item, ',')) {
    // An item is a name, a blank and one letter. "status i" is cut to "status " and becomes
    // "status integer" on SQLite. A letter missing from the map makes at() throw, so a slip in
    // kSchema cannot pass unnoticed.
    out.push_back(item.substr(0, item.size() - 1) + types.at(item.back()));
  }
  return out;
}

// Brings the columns read from the engine into the same "name type" form as ExpectedColumns, so
// that one vector comparison covers names, types and order.
std::vector<std::string> Described(const std::vector<ColumnDesc>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name + " " + c.type);
  return out;
}

TEST_P(RecordsTest, FirstStartCreatesEveryTableWithItsColumns) {
  if (engine() == Engine::kSqlite) {
    EXPECT_TRUE(std::filesystem::exists(scratch_->root() + "/var/lib/keelbox/keelbox.db"));
  }
  std::vector<std::string> want_tables;
  for (const auto& [table, own] : kSchema) want_tables.push_back(table);
  std::vector<std::string> tables = scratch_->Tables();
  if (engine() == Engine::kMysql) {
    // The server keeps creation times in whole seconds; compare as sets there.
    std::sort(tables.begin(), tables.end());
    std::sort(want_tables.begin(), want_tables.end());
  }
  // On SQLite neither list was sorted, so the order of creation is checked there as well.
  EXPECT_EQ(tables, want_tables);

  for (const auto& [table, own] : kSchema) {
    const std::vector<ColumnDesc> columns = scratch_->Columns(table);
    EXPECT_EQ(Described(columns), ExpectedColumns(table, own, engine())) << table;
    for (const ColumnDesc& c : columns) {
      // The id is the primary key wherever a table has one, and the next check asks for auto
      // increment on exactly the primary key. In cyfs_bind no column may be either.
      EXPECT_EQ(c.primary_key, c.name == "id" && table != "cyfs_bind") << table << "." << c.name;
      EXPECT_EQ(c.auto_increment, c.primary_key) << table << "." << c.name;
      if (table == "service" && c.name == "retain_data") {
        // Both stand for the same default: SQLite reports the text of the declaration, the MySQL
        // side the number.
        EXPECT_EQ(c.default_value, engine() == Engine::kSqlite ? "false" : "0");
      } else {
        EXPECT_EQ(c.default_value, "") << table << "." << c.name;
      }
    }
  }
}

TEST_P(RecordsTest, SecondStartChangesNothing) {
  AccountEntity a;
  a.username = "alice";
  ASSERT_TRUE(db_->Create(a).has_value());
  auto snapshot = [&] {
    std::string s;
    for (const auto& [table, own] : kSchema) {
      for (const auto& c : scratch_->Columns(table)) s += table + "." + c.name + " " + c.type + ";";
    }
    // SQLite raises schema_version with each change of the schema, so this also catches a second
    // start that rebuilds something and ends up with the same columns.
    if (engine() == Engine::kSqlite) s += *scratch_->Text("PRAGMA schema_version");
    return s;
  };
  const std::string before = snapshot();
  // The first handle is closed before the second start. db_ is empty from here on, so the
  // remaining reads go through reopened.
  db_.reset();
  auto reopened = scratch_->Open(clock_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(snapshot(), before);
  auto again = (*reopened)->First<AccountEntity>("username=?", {"alice"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, a.id);
}

TEST_P(RecordsTest, AnOlderTableKeepsItsRowsAndOnSqliteGainsMissingColumns) {
  // A scratch database of its own is needed, because the one of the fixture already has its
  // tables.
  auto fresh = Scratch::Make(engine());
  ASSERT_NE(fresh, nullptr);
  if (engine() == Engine::kSqlite) {
    // The old table is written before Open has run, and Open is what otherwise makes the folder of
    // the SQLite file.
    std::filesystem::create_directories(std::filesystem::path(fresh->SqliteFile()).parent_path());
  }
  // The engines spell the keyword differently, AUTOINCREMENT and AUTO_INCREMENT; the rest of the
  // statement suits both.
  fresh->Exec("CREATE TABLE `account` (`id` integer PRIMARY KEY AUTO" +
              std::string(engine() == Engine::kSqlite ? "INCREMENT" : "_INCREMENT") +
              ",`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`memo` text,"
              "`username` text,`password` text)");
  fresh->Exec("INSERT INTO `account` (`username`,`password`) VALUES ('old','digest')");

  auto db = fresh->Open(clock_);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  const size_t columns = fresh->Columns("account").size();
  if (engine() == Engine::kSqlite) {
    // The old table has 7 columns, the five common ones plus username and password. The full one
    // has 5 + 10 = 15, so 8 were added.
    EXPECT_EQ(columns, 15u);
  } else {
    EXPECT_EQ(columns, 7u) << "existing MySQL tables are left as they are";
  }
  // The tables that were missing are created around the old one on both engines.
  EXPECT_EQ(fresh->Tables().size(), kSchema.size());
  EXPECT_EQ(fresh->Text("SELECT COUNT(*) FROM `account`"), "1");
  if (engine() == Engine::kSqlite) {
    auto old = (*db)->First<AccountEntity>("username=?", {"old"});
    ASSERT_TRUE(old.has_value()) << old.error().message;
    EXPECT_EQ(old->password, "digest");
    // The added columns are null in the old row. An optional field such as status shows that as no
    // value, while the plain flag bind reads it as false.
    EXPECT_FALSE(old->status.has_value());
    EXPECT_FALSE(old->bind);
  }
}

TEST_P(RecordsTest, CreateFillsIdAndTimesAndStoresEmptyStatusAsNull) {
  AccountEntity a;
  a.username = "alice";
  auto id = db_->Create(a);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_GT(*id, 0);
  EXPECT_EQ(a.id, *id);
  // The times come from clock_, which moves only when a test advances it, so they can be compared
  // exactly.
  EXPECT_EQ(a.created_at, TestEpoch());
  EXPECT_EQ(a.updated_at, TestEpoch());

  AccountEntity b;
  b.username = "bob";
  // A status of 0 is a value, unlike the unset status of the first account. The reads below check
  // that the two stay apart in the table.
  b.status = 0;
  ASSERT_TRUE(db_->Create(b).has_value());
  EXPECT_EQ(b.id, a.id + 1);

  auto read = db_->First<AccountEntity>("id=?", {a.id});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->created_at, TestEpoch());
  EXPECT_EQ(read->updated_at, TestEpoch());
  EXPECT_FALSE(read->deleted_at.has_value());
  EXPECT_FALSE(read->status.has_value());
  // Read past the record mapping: no text here means that the column itself is null, and not that
  // a stored 0 was turned into an unset status on the way back.
  EXPECT_EQ(scratch_->Text("SELECT `status` FROM `account` WHERE `id` = " + std::to_string(a.id)),
            std::nullopt);
  EXPECT_EQ(db_->First<AccountEntity>("id=?", {b.id})->status, std::optional<int64_t>(0));
}

TEST_P(RecordsTest, ServiceRowCreatedWithoutRetainDataReadsFalse) {
  // The only column with a database default.
  scratch_->Exec("INSERT INTO `service` (`svc_state`) VALUES ('pending_init')");
  auto s = db_->First<ServiceEntity>();
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->svc_state, "pending_init");
  EXPECT_FALSE(s->retain_data);
  // A null would read as false too, but it does not match "= 0". The count therefore shows that
  // the default was really stored.
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM `service` WHERE `retain_data` = 0"), "1");
}

TEST_P(RecordsTest, FirstAndLastOrderById) {
  // The three rows differ in status alone, so the status tells which of them First or Last picked.
  for (const char* status : {"finish", "process", "started"}) {
    TaskEntity t;
    t.task_obj = "svc";
    t.task_type = "deploy";
    t.status = status;
    ASSERT_TRUE(db_->Create(t).has_value());
  }
  TaskEntity other;
  other.task_obj = "ap";
  other.task_type = "deploy";
  ASSERT_TRUE(db_->Create(other).has_value());

  auto first = db_->First<TaskEntity>("task_obj=? and task_type=?", {"svc", "deploy"});
  auto last = db_->Last<TaskEntity>("task_obj=? and task_type=?", {"svc", "deploy"});
  ASSERT_TRUE(first.has_value() && last.has_value());
  EXPECT_EQ(first->status, "finish");
  EXPECT_EQ(last->status, "started");
  // Without a condition the whole table counts, and the "ap" task was created last.
  EXPECT_EQ(db_->Last<TaskEntity>()->task_obj, "ap");

  auto missing = db_->First<TaskEntity>("task_obj=?", {"cyfs"});
  ASSERT_FALSE(missing.has_value());
  // Finding no row is an error with its own kind, so a caller can tell it from a failing database.
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "record not found");
  EXPECT_EQ(db_->Last<TaskEntity>("task_obj=?", {"cyfs"}).error().kind, ErrorKind::kNotFound);

  auto all = db_->Find<TaskEntity>("task_type=?", {"deploy"});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_LT((*all)[0].id, (*all)[3].id);

  // One placeholder stands for a whole List. No task has "wifi", so the row found is the "ap" one.
  auto listed =
      db_->Last<TaskEntity>("task_type=? and task_obj IN (?)", {"deploy", List({"ap", "wifi"})});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->id, other.id);
  // Four tasks less the one for "ap" leave 3.
  EXPECT_EQ(*db_->Count<TaskEntity>("task_obj NOT IN (?)", {List({"ap"})}), 3);
  // "IN ()" is not valid SQL on MySQL, so an empty List needs its own handling; it has to match no
  // row and not fail.
  EXPECT_EQ(*db_->Count<TaskEntity>("task_obj IN (?)", {List({})}), 0);
}

TEST_P(RecordsTest, SoftDeletedRowsAreInvisibleToReadsUpdatesAndCounts) {
  for (const char* name : {"alice", "bob"}) {
    AccountEntity a;
    a.username = name;
    a.device_type = "tessel_crest";
    ASSERT_TRUE(db_->Create(a).has_value());
  }
  // Moves the deletion one minute away from the creation, so that deleted_at can be told from the
  // other times further down.
  clock_.Advance(1min);
  ASSERT_EQ(db_->Delete<AccountEntity>("username=?", {"alice"}), 1);

  EXPECT_EQ(db_->First<AccountEntity>("username=?", {"alice"}).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(db_->Count<AccountEntity>("username=?", {"alice"}), 0);
  EXPECT_EQ(db_->Count<AccountEntity>("device_type=?", {"tessel_crest"}), 1);
  EXPECT_EQ(db_->Find<AccountEntity>()->size(), 1u);
  AccountEntity change;
  change.email = "x@example.com";
  // A change that finds only deleted rows is no error; it reports 0 rows.
  EXPECT_EQ(db_->Updates(change, "username=?", {"alice"}), 0);
  EXPECT_EQ(db_->UpdateColumns<AccountEntity>({{"email", "y"}}, "username=?", {"alice"}), 0);
  // A second Delete does not find the row either, so the first deletion time is kept.
  EXPECT_EQ(db_->Delete<AccountEntity>("username=?", {"alice"}), 0);

  // The name can be registered again; the old row is still there, marked.
  AccountEntity again;
  again.username = "alice";
  ASSERT_TRUE(db_->Create(again).has_value());
  EXPECT_EQ(db_->First<AccountEntity>("username=?", {"alice"})->id, again.id);
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM `account` WHERE `username` = 'alice'"), "2");
  // Unscoped lifts the filter on deleted rows. Both rows named alice now match, and First takes
  // the lower id, which is the deleted one.
  auto deleted = db_->Model<AccountEntity>().Unscoped().Where("username=?", {"alice"}).First();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->deleted_at, TestEpoch() + 1min);
  // Still empty, so neither of the two updates above reached the deleted row.
  EXPECT_EQ(deleted->email, "");

  // Unlike Delete, this also takes rows that are already marked: both rows named alice go and
  // bob's remains.
  EXPECT_EQ(db_->DeletePermanently<AccountEntity>("username=?", {"alice"}), 2);
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM `account`"), "1");
}

TEST_P(RecordsTest, CyfsBindRowsAndRawStatementsDeleteForReal) {
  BindEntity b;
  b.owner = "o";
  b.desc = "d";
  b.index = 3;
  // The table has no id column, so a successful Create reports 0 where other tables give the new
  // id.
  ASSERT_EQ(db_->Create(b), 0);
  // A condition is passed on as SQL text, and index is a reserved word, so the caller has to quote
  // it.
  auto read = db_->First<BindEntity>("`index` = ?", {3});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->desc, "d");
  // Without a deleted_at column there is nothing to mark, so the same Delete call removes the row.
  EXPECT_EQ(db_->Delete<BindEntity>("owner=?", {"o"}), 1);
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM `cyfs_bind`"), "0");

  FriendEntity f;
  f.device_id = "dev";
  ASSERT_TRUE(db_->Create(f).has_value());
  // The friend table does have deleted_at, but a raw statement runs as written and is not turned
  // into a marking update.
  EXPECT_EQ(db_->Exec("DELETE FROM friend"), 1);
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM `friend`"), "0");
}

TEST_P(RecordsTest, UpdateAsRecordSkipsEmptyFieldsAndColumnListWritesThem) {
  AccountEntity a;
  a.username = "alice";
  a.email = "alice@example.com";
  a.status = 1;
  a.bind = true;
  a.user_uuid = "u-1";
  ASSERT_TRUE(db_->Create(a).has_value());

  clock_.Advance(2min);
  // The record starts out empty, so the fields set below are the only ones that could be written.
  AccountEntity change;
  change.password = "digest";
  change.bind = false;  // empty: leaves bind as it was
  change.status = 0;    // a set optional is written, even 0
  change.id = 999;      // never written from the record
  ASSERT_EQ(db_->Updates(change, "id=?", {a.id}), 1);
  auto read = db_->First<AccountEntity>("id=?", {a.id});
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->bind);
  EXPECT_EQ(read->email, "alice@example.com");
  EXPECT_EQ(read->password, "digest");
  EXPECT_EQ(read->status, std::optional<int64_t>(0));
  EXPECT_EQ(read->created_at, TestEpoch());
  // The update time moves along although the change does not mention it, while created_at stays.
  EXPECT_EQ(read->updated_at, TestEpoch() + 2min);

  clock_.Advance(3min);
  // Values named in a column list are written even when empty: false, the empty text, and nullptr
  // as null. This is the way to clear a field, which Updates would skip.
  ASSERT_EQ(
      db_->UpdateColumns<AccountEntity>(
          {{"bind", false}, {"email", ""}, {"status", nullptr}, {"user_uuid", ""}}, "id=?", {a.id}),
      1);
  read = db_->First<AccountEntity>("id=?", {a.id});
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->bind);
  EXPECT_EQ(read->email, "");
  EXPECT_FALSE(read->status.has_value());
  EXPECT_EQ(read->user_uuid, "");
  EXPECT_EQ(read->password, "digest");
  // 2 minutes before the first update and 3 before the second make 5.
  EXPECT_EQ(read->updated_at, TestEpoch() + 5min);
}

TEST_P(RecordsTest, SaveWritesEveryColumn) {
  ServiceEntity s;
  s.svc_state = "finish";
  s.rollback = true;
  s.version = "1.0";
  ASSERT_TRUE(db_->Save(s).has_value());  // no id yet: created
  ASSERT_GT(s.id, 0);
  s.rollback = false;
  s.version = "";
  clock_.Advance(1s);
  // The record has an id by now, so this Save updates its row. Being empty does not keep a field
  // out: rollback goes from true to false and version from "1.0" to the empty text, where Updates
  // would leave both.
  ASSERT_EQ(db_->Save(s), 1);
  auto read = db_->First<ServiceEntity>("id = ?", {s.id});
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->rollback);
  EXPECT_EQ(read->version, "");
  EXPECT_EQ(read->svc_state, "finish");
  EXPECT_EQ(read->created_at, TestEpoch());
  EXPECT_EQ(read->updated_at, TestEpoch() + 1s);
}

TEST_P(RecordsTest, HostileTextIsBoundNotPasted) {
  // In turn: a quote that would end the literal and start a new statement, a condition that would
  // match any row, a mix of quote characters, placeholder signs, wildcards and control characters,
  // and multi-byte text with a four-byte character.
  const std::vector<std::string> texts = {
      "x'); DROP TABLE account; --",
      "a' OR '1'='1",
      "\"`\\ :p1 ? %_ \n\t end",
      "ünïcödé 设备 🚀",
  };
  for (const std::string& t : texts) {
    AccountEntity a;
    a.username = t;
    a.memo = t;
    ASSERT_TRUE(db_->Create(a).has_value()) << t;
    auto read = db_->First<AccountEntity>("username=?", {t});
    ASSERT_TRUE(read.has_value()) << t << ": " << read.error().message;
    EXPECT_EQ(read->username, t);
    EXPECT_EQ(read->memo, t);
    // The text is used as the new value and as the condition in one statement, so both kinds of
    // binding are covered.
    ASSERT_EQ(db_->UpdateColumns<AccountEntity>({{"email", t}}, "username=?", {t}), 1) << t;
    EXPECT_EQ(db_->First<AccountEntity>("email=?", {t})->id, a.id) << t;
  }
  // One row for each text: the table was not dropped and nothing extra was inserted.
  EXPECT_EQ(db_->Count<AccountEntity>(), static_cast<int64_t>(texts.size()));
  // The second text was not cut off at its quote, which would have left a row named "a".
  EXPECT_EQ(db_->Count<AccountEntity>("username=?", {"a"}), 0);
  // Wildcards come only from the bound value.
  EXPECT_EQ(db_->Count<AccountEntity>("username like ?", {"%DROP%"}), 1);
}

TEST_P(RecordsTest, ColumnNamesFromCallersAreChecked) {
  AccountEntity a;
  a.username = "alice";
  ASSERT_TRUE(db_->Create(a).has_value());
  // An unknown column, two names that carry SQL, the id, which exists but may not be updated, and
  // an empty name. Names cannot be bound like values, so they have to be checked before the
  // statement is built.
  const std::vector<std::string> bad = {"bogus", "email = 'x', `bind`", "`email`=1 --", "id", ""};
  for (const std::string& name : bad) {
    auto r = db_->UpdateColumns<AccountEntity>({{name, "x"}}, "id=?", {a.id});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument) << name;
  }
  // Sort columns are names as well and get the same check, as do the selected columns below.
  auto ordered = db_->Model<AccountEntity>().Order("id; DROP TABLE account").Find();
  ASSERT_FALSE(ordered.has_value());
  EXPECT_EQ(ordered.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_FALSE(db_->Model<AccountEntity>().Select({"username", "nope"}).First().has_value());
  // The email is still empty, so none of the refused updates wrote its "x".
  EXPECT_EQ(db_->First<AccountEntity>("id=?", {a.id})->email, "");
  EXPECT_EQ(db_->Count<AccountEntity>(), 1);
}

TEST_P(RecordsTest, PlaceholdersAndValuesMustMatch) {
  // In turn: too few values, too many, a value without any condition, and a named placeholder,
  // which is refused even when no values are given.
  struct Case {
    std::string where;
    std::vector<Value> args;
  } cases[] = {
      {"username=? and email=?", {"a"}},
      {"username=?", {"a", "b"}},
      {"", {"a"}},
      {"username=:name", {}},
  };
  for (const auto& c : cases) {
    auto r = db_->Find<AccountEntity>(c.where, c.args);
    ASSERT_FALSE(r.has_value()) << c.where;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument) << c.where;
  }
  // A question mark inside a quoted literal is not a placeholder, so no value is expected for it.
  EXPECT_TRUE(db_->Find<AccountEntity>("username = '?'", {}).has_value());
  // Column names inside a condition are not checked beforehand. The engine refuses this one, hence
  // the different kind of error.
  auto broken = db_->Find<AccountEntity>("no_such_column = ?", {1});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::kDatabase);
}

TEST_P(RecordsTest, QueriesPageOrderAndSelect) {
  // The table starts empty, so the ids run from 1 to 12 and match the number in each name.
  for (int i = 1; i <= 12; ++i) {
    AccountEntity a;
    a.username = "user" + std::to_string(i);
    a.email = "e" + std::to_string(i);
    ASSERT_TRUE(db_->Create(a).has_value());
  }
  // Takes the rows out of the result at once, so it must be given a result that holds rows.
  auto ids = [](const Result<std::vector<AccountEntity>>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : *rows) out.push_back(r.id);
    return out;
  };
  // Neither text is usable, so this is page 1 with the default size of 10.
  auto first_page = db_->Model<AccountEntity>().Paginate(Paginate("x", "0")).Find();
  ASSERT_TRUE(first_page.has_value()) << first_page.error().message;
  EXPECT_EQ(ids(first_page), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Page 3 of size 5 skips (3 - 1) * 5 = 10 rows, which leaves 11 and 12.
  auto third = db_->Model<AccountEntity>().Order("id").Paginate(Paginate("3", "5")).Find();
  EXPECT_EQ(ids(third), (std::vector<int64_t>{11, 12}));
  // Page -1 of size 3 gives an offset of (-1 - 1) * 3 = -6, which is applied as no offset.
  auto negative = db_->Model<AccountEntity>().Order("id").Paginate(Paginate("-1", "3")).Find();
  EXPECT_EQ(ids(negative), (std::vector<int64_t>{1, 2, 3}));
  auto desc = db_->Model<AccountEntity>().Order("id desc").Limit(2).Find();
  EXPECT_EQ(ids(desc), (std::vector<int64_t>{12, 11}));

  // The pattern matches user1, user10, user11 and user12. The same query object runs Find and then
  // Count, so running it must not use it up.
  auto q = db_->Model<AccountEntity>().Where("username like ?", {"%user1%"}).Order("id");
  EXPECT_EQ(ids(q.Find()), (std::vector<int64_t>{1, 10, 11, 12}));
  EXPECT_EQ(q.Count(), 4);
  // Conditions from several Where calls must hold together: the four matches less user10 leave 3.
  // Count goes by the conditions and ignores the page, whose size would cap it at 2.
  EXPECT_EQ(db_->Model<AccountEntity>()
                .Where("username like ?", {"%user1%"})
                .Where("email <> ?", {"e10"})
                .Paginate(Paginate("1", "2"))
                .Count(),
            3);

  auto slim = db_->Model<AccountEntity>().Select({"id", "username"}).Where("id=?", {5}).First();
  ASSERT_TRUE(slim.has_value());
  EXPECT_EQ(slim->username, "user5");
  // The row holds "e5", but a column that was not selected keeps the empty value of its field.
  // Such a partial record should not go back through Save, which writes each column.
  EXPECT_EQ(slim->email, "");
  EXPECT_EQ(slim->created_at, TimePoint{});
}

TEST_P(RecordsTest, ScalarAggregates) {
  for (const char* space : {"1.5", "2", "4"}) {
    MinerRegisterEntity m;
    m.space = space;
    m.status = "finish";
    ASSERT_TRUE(db_->Create(m).has_value());
  }
  // The sizes are stored as text, so they are cast before adding: 1.5 + 2 + 4 = 7.5. The condition
  // names null as well as 0 because "= 0" never matches a null.
  auto sum = db_->Model<MinerRegisterEntity>()
                 .Where("status = ? AND (is_delete IS NULL OR is_delete = ?)", {"finish", 0})
                 .Scalar<double>("SUM(CAST(space AS DOUBLE))");
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(*sum, std::optional<double>(7.5));
  // SUM over no rows is null in SQL. The call succeeds and holds an empty optional, so callers
  // have two things to check: the error outside and the missing value inside.
  auto none = db_->Model<MinerRegisterEntity>()
                  .Where("status = ?", {"deleting"})
                  .Scalar<double>("SUM(CAST(space AS DOUBLE))");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(db_->Model<MinerRegisterEntity>().Scalar<int64_t>("MAX(id)").value(),
            std::optional<int64_t>(3));
}

TEST_P(RecordsTest, TransactionCommitsOrRollsBackAsAWhole) {
  // Writes one row to each of two tables, then returns an error or success as told. The returned
  // Status alone decides between rollback and commit.
  auto both = [&](Tx& tx, bool fail) -> Status {
    MinerRegisterEntity m;
    m.space = "8";
    m.is_stake = true;
    if (auto r = tx.Create(m); !r) return std::unexpected(r.error());
    StakeMinerEntity s;
    s.space = "8";
    s.status = "initializing";
    if (auto r = tx.Create(s); !r) return std::unexpected(r.error());
    // Calls on the handle from inside join the transaction; those of another thread do not.
    EXPECT_EQ(db_->Count<StakeMinerEntity>(), 1);
    // The other thread is joined while the transaction is still open, so its read has to get
    // through beside the pending write. A read that waited for the commit would hold that commit
    // up.
    std::thread([&] { EXPECT_EQ(db_->Count<StakeMinerEntity>(), 0); }).join();
    if (fail) return Fail(ErrorKind::kUnknown, "stop");
    return {};
  };
  auto failed = db_->Transaction([&](Tx& tx) { return both(tx, true); });
  ASSERT_FALSE(failed.has_value());
  // The error returned from inside comes out of Transaction unchanged.
  EXPECT_EQ(failed.error().message, "stop");
  EXPECT_EQ(db_->Count<MinerRegisterEntity>(), 0);
  EXPECT_EQ(db_->Count<StakeMinerEntity>(), 0);

  ASSERT_TRUE(db_->Transaction([&](Tx& tx) { return both(tx, false); }).has_value());
  EXPECT_EQ(db_->Count<MinerRegisterEntity>(), 1);
  EXPECT_EQ(db_->Count<StakeMinerEntity>(), 1);
}

TEST_P(RecordsTest, ManyThreadsReadAndWriteThroughThePool) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        TaskEntity task;
        // Thread and round make the text unique, such as "3-17", so each update below must hit
        // exactly one row although the threads share the table.
        task.uuid = std::to_string(t) + "-" + std::to_string(i);
        task.status = "PENDING";
        if (!db_->Create(task)) ++failures;
        // A failed result is unequal to 1 as well, so this counts errors and wrong row counts
        // alike.
        if (db_->UpdateColumns<TaskEntity>({{"status", "SUCCESS"}}, "uuid = ?", {task.uuid}) != 1) {
          ++failures;
        }
        auto read = db_->First<TaskEntity>("uuid = ?", {task.uuid});
        if (!read || read->status != "SUCCESS") ++failures;
        if (!db_->Count<TaskEntity>()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 25 rounds each make 150 rows, and none may be lost or left at PENDING.
  EXPECT_EQ(db_->Count<TaskEntity>("status = ?", {"SUCCESS"}), kThreads * kRounds);
}

TEST_P(RecordsTest, DroppedServerConnectionsAreReopened) {
  if (engine() != Engine::kMysql) GTEST_SKIP() << "only MySQL has server connections to lose";
  AccountEntity a;
  a.username = "alice";
  ASSERT_TRUE(db_->Create(a).has_value());
  // Lists the server connections on this schema as one text such as "12,15,18". The connection
  // that asks is left out, since it is needed to send the KILL statements.
  const auto ids =
      scratch_->Text("SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST WHERE DB = '" +
                     scratch_->schema() + "' AND ID <> CONNECTION_ID()");
  ASSERT_TRUE(ids.has_value());
  std::stringstream in(*ids);
  std::string id;
  int killed = 0;
  while (std::getline(in, id, ',')) {
    scratch_->Exec("KILL " + id);
    ++killed;
  }
  // Equal numbers show that the pool holds its connections open and that each of them was cut.
  EXPECT_EQ(killed, static_cast<int>(db_->PoolSize()));

  // The request that finds its connection gone fails; the connection is reopened for the next.
  auto lost = db_->First<AccountEntity>("username=?", {"alice"});
  // Both outcomes are accepted for the first request after the cut; if it fails, the kind of error
  // is fixed.
  if (!lost) {
    EXPECT_EQ(lost.error().kind, ErrorKind::kDatabase);
  }
  auto again = db_->First<AccountEntity>("username=?", {"alice"});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->id, a.id);
  // Session settings are lost with a connection, so reopening has to set the time zone to UTC
  // again. Otherwise times could shift after a reconnect.
  EXPECT_EQ(db_->Model<AccountEntity>().Scalar<std::string>("@@session.time_zone").value(),
            std::optional<std::string>("+00:00"));
}

}  // namespace
}  // namespace keelbox::db
