/*
 * Maps database tables to plain structs at compile time. A record names its table in kTable and
 * returns from Columns() an array of Field descriptors, each tying a column name to a pointer to
 * the member that holds the value. Col derives the column's type and nullability from the member's
 * C++ type through ColumnTypeOf, and WithBase puts the shared columns in front. Generic code
 * limited by the Entity concept can walk that array and reach the values without knowing the
 * struct. No state is kept here, and a member left out of Columns() stays unknown to such code.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "db/value.h"

// The tables of the daemon and their records. Each record lists its columns once, in Columns():
// name, member and (from the member's type) the column type. Everything else - table creation,
// inserts, reads, updates - is derived from that list.
namespace keelbox::db {

// Chosen through the member's C++ type. Nullability is not part of it but sits in Field::nullable,
// so int64_t and std::optional<int64_t> both give kInteger.
enum class ColumnType {
  kInteger,    // signed 64-bit integer
  kText,       // character string
  kFlag,       // boolean stored as 0 or 1
  kTimestamp,  // date and time, stored as UTC
};

// The member types a column may have. The variant remembers which one is in use, so a visitor gets
// a typed pointer p and reads or writes record.*p. Another type needs an alternative here and a
// ColumnTypeOf specialization; with either missing, Col does not compile for it.
template <class E>
using MemberPtr = std::variant<int64_t E::*, std::optional<int64_t> E::*, std::string E::*,
                               bool E::*, TimePoint E::*, std::optional<TimePoint> E::*>;

// An aggregate that Col fills by position, so the order of the first four members matters. The
// member pointer belongs to the type and not to an object: one descriptor serves any number of
// records of type E.
template <class E>
struct Field {
  // A view, not a copy: the text has to outlive the descriptor, as the string literals passed to
  // Col do.
  std::string_view name;
  ColumnType type;
  bool nullable;  // "may be empty": read and written as NULL when unset
  // Default construction picks the first alternative with a null pointer, which lets WithBase
  // create its array before filling it.
  MemberPtr<E> member;
  bool primary_key = false;
  std::string_view default_sql = {};  // database-level default, e.g. "false"

  // Returns a changed copy, so it can be chained onto Col inside a column list. It does not touch
  // the member's C++ initializer, which still decides what a newly created record holds.
  constexpr Field Default(std::string_view sql) const {
    Field f = *this;
    f.default_sql = sql;
    return f;
  }
};

namespace detail {
// Declared but not defined for the general case, so a column whose member has an unlisted type,
// such as int or double, stops compilation instead of getting a wrong column type.
template <class M>
struct ColumnTypeOf;
template <>
struct ColumnTypeOf<int64_t> {
  static constexpr ColumnType kType = ColumnType::kInteger;
  static constexpr bool kNullable = false;
};
// The optional form changes only kNullable: an unset value is NULL, while 0 is stored as 0. A
// number that must tell unknown from zero needs this type.
template <>
struct ColumnTypeOf<std::optional<int64_t>> {
  static constexpr ColumnType kType = ColumnType::kInteger;
  static constexpr bool kNullable = true;
};
// Text has no optional form, so a record cannot tell NULL from an empty string.
template <>
struct ColumnTypeOf<std::string> {
  static constexpr ColumnType kType = ColumnType::kText;
  static constexpr bool kNullable = false;
};
// Flags have no optional form either: in a record a flag is true or false, with no unknown state.
template <>
struct ColumnTypeOf<bool> {
  static constexpr ColumnType kType = ColumnType::kFlag;
  static constexpr bool kNullable = false;
};
// For times that every row has. A time whose absence carries a meaning, such as deleted_at, takes
// the optional form below.
template <>
struct ColumnTypeOf<TimePoint> {
  static constexpr ColumnType kType = ColumnType::kTimestamp;
  static constexpr bool kNullable = false;
};
template <>
struct ColumnTypeOf<std::optional<TimePoint>> {
  static constexpr ColumnType kType = ColumnType::kTimestamp;
  static constexpr bool kNullable = true;
};
}  // namespace detail

// One column: its name and the member that holds it.
template <class E, class C, class M>
requires std::is_base_of_v<C, E>
constexpr Field<E> Col(std::string_view name, M C::*member) {
  // The caller names E, while C and M are deduced from the pointer. For Col<AccountEntity>("id",
  // &BaseEntity::id), C is BaseEntity and M is int64_t, and the cast makes the pointer an int64_t
  // AccountEntity::*, the form the variant holds. For AccountEntity::status, M is
  // std::optional<int64_t>, which gives kInteger with nullable set.
  return Field<E>{name, detail::ColumnTypeOf<M>::kType, detail::ColumnTypeOf<M>::kNullable,
                  MemberPtr<E>(static_cast<M E::*>(member))};
}

// The common columns of every table but "cyfs_bind".
struct BaseEntity {
  int64_t id = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  // Unset means the row is live. It is then NULL in the table, so live rows are found with IS NULL
  // and not by comparing dates.
  std::optional<TimePoint> deleted_at;  // soft deletion mark
  std::string memo;
};

namespace detail {
// Puts the BaseEntity columns ahead of the record's own, which keep their order. AccountEntity
// passes 10 columns and gets 15, with id at index 0 and username at index 5. N is deduced from the
// argument, so records state no count.
template <class E, size_t N>
constexpr auto WithBase(const std::array<Field<E>, N>& own) {
  // The 5 here and the offset in the loop both count the base columns. A column added to
  // BaseEntity needs its own slot and both numbers raised: with the old offset, own[0] would
  // overwrite all[5].
  std::array<Field<E>, N + 5> all{};
  all[0] = Col<E>("id", &BaseEntity::id);
  // The one place a primary key is declared, since Col has no parameter for it. A record that does
  // not use WithBase has none.
  all[0].primary_key = true;
  all[1] = Col<E>("created_at", &BaseEntity::created_at);
  all[2] = Col<E>("updated_at", &BaseEntity::updated_at);
  all[3] = Col<E>("deleted_at", &BaseEntity::deleted_at);
  all[4] = Col<E>("memo", &BaseEntity::memo);
  for (size_t i = 0; i < N; ++i) all[5 + i] = own[i];
  return all;
}
}  // namespace detail

// Local user accounts.
struct AccountEntity : BaseEntity {
  // Independent of the struct's name: CrestEntity uses "crest_global" and CrestWalletEntity
  // "device_wallet". Changing it points the record at another table and leaves the existing rows
  // behind.
  static constexpr std::string_view kTable = "account";
  std::string username;
  std::string password;
  // Optional, so a status that was never set is NULL and differs from 0.
  std::optional<int64_t> status;
  std::string vrel_account;
  std::string email;
  std::string device_type;
  std::string access_pass;
  bool bind = false;
  std::string user_uuid;
  bool bind_zeph = false;

  // The compiler checks the member pointers but not the names beside them. A misspelt name still
  // compiles and then addresses another column, so both halves of an entry have to change
  // together.
  static constexpr auto Columns() {
    using E = AccountEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("username", &E::username), Col<E>("password", &E::password),
                   Col<E>("status", &E::status), Col<E>("vrel_account", &E::vrel_account),
                   Col<E>("email", &E::email), Col<E>("device_type", &E::device_type),
                   Col<E>("access_pass", &E::access_pass), Col<E>("bind", &E::bind),
                   Col<E>("user_uuid", &E::user_uuid), Col<E>("bind_zeph", &E::bind_zeph)});
  }
};

// The device itself (one row).
struct CrestEntity : BaseEntity {
  // Nothing in the column list limits the table to a single row; whoever inserts has to keep to
  // that.
  static constexpr std::string_view kTable = "crest_global";
  std::string ipaddress;
  std::string password;
  // A nullable integer, whereas TaskEntity::status is text under the same column name. Generic
  // code has to go by Field::type and not by the name.
  std::optional<int64_t> status;
  std::string username;
  // Text here, while AppSecEntity::port is an integer; comparing the two takes a conversion.
  std::string port;
  std::string device_id;
  std::string device_type;
  std::string device_name;
  std::string init_device_name;
  bool is_sync = false;
  std::string peer_id;
  std::string rpc;
  std::string device;
  std::string order_id;
  bool is_domain = false;
  std::string domain;
  std::string full_domain_name;
  std::string manufacturer;
  std::string baseboard;
  std::string product_name;
  std::string mac_address;
  bool is_diy = false;
  // Both disk sizes are text, so SQL orders them character by character: "1000" sorts before
  // "500".
  std::string system_disk_size;
  std::string data_disk_size;
  std::string baseboard_uuid;
  std::string network_mode;
  std::string ap_ssid;
  std::string ap_pass;
  std::string wifi_state;
  std::string wifi_net;
  std::string wifi_ssid;
  std::string wifi_pass;
  std::string hostname;
  std::string os;
  std::string wgpubkey;

  // 35 own columns, 40 with the base ones. std::array deduces its length from the entries, so
  // adding one changes no count.
  static constexpr auto Columns() {
    using E = CrestEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("ipaddress", &E::ipaddress),
        Col<E>("password", &E::password),
        Col<E>("status", &E::status),
        Col<E>("username", &E::username),
        Col<E>("port", &E::port),
        Col<E>("device_id", &E::device_id),
        Col<E>("device_type", &E::device_type),
        Col<E>("device_name", &E::device_name),
        Col<E>("init_device_name", &E::init_device_name),
        Col<E>("is_sync", &E::is_sync),
        Col<E>("peer_id", &E::peer_id),
        Col<E>("rpc", &E::rpc),
        Col<E>("device", &E::device),
        Col<E>("order_id", &E::order_id),
        Col<E>("is_domain", &E::is_domain),
        Col<E>("domain", &E::domain),
        Col<E>("full_domain_name", &E::full_domain_name),
        Col<E>("manufacturer", &E::manufacturer),
        Col<E>("baseboard", &E::baseboard),
        Col<E>("product_name", &E::product_name),
        Col<E>("mac_address", &E::mac_address),
        Col<E>("is_diy", &E::is_diy),
        Col<E>("system_disk_size", &E::system_disk_size),
        Col<E>("data_disk_size", &E::data_disk_size),
        Col<E>("baseboard_uuid", &E::baseboard_uuid),
        Col<E>("network_mode", &E::network_mode),
        Col<E>("ap_ssid", &E::ap_ssid),
        Col<E>("ap_pass", &E::ap_pass),
        Col<E>("wifi_state", &E::wifi_state),
        Col<E>("wifi_net", &E::wifi_net),
        Col<E>("wifi_ssid", &E::wifi_ssid),
        Col<E>("wifi_pass", &E::wifi_pass),
        Col<E>("hostname", &E::hostname),
        Col<E>("os", &E::os),
        Col<E>("wgpubkey", &E::wgpubkey),
    });
  }
};

// State of the storage stack and its optional services.
struct ServiceEntity : BaseEntity {
  static constexpr std::string_view kTable = "service";
  std::string cbs_state;
  std::string ipfs_state;
  std::string cyfs_state;
  std::string ipfs_service_state;
  std::string cyfs_service_state;
  std::string vrel_account;
  std::string device_id_real;
  std::string device_type;
  std::string cbs_token;
  std::string svc_state;
  std::string version;
  bool default_package = false;
  bool use_cn_mirror = false;
  // Has an SQL default as well as this C++ one. The SQL text applies when a statement gives no
  // value for the column, this initializer when code creates a record, so the two should stay
  // equal.
  bool retain_data = false;
  bool rollback = false;
  bool update_mpd = false;
  std::string deploy_type;

  // Only retain_data carries a database default. OpenDb adds missing columns to an existing SQLite
  // table, and a default in the column definition gives the rows already there a value in place of
  // NULL.
  static constexpr auto Columns() {
    using E = ServiceEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("cbs_state", &E::cbs_state),
        Col<E>("ipfs_state", &E::ipfs_state),
        Col<E>("cyfs_state", &E::cyfs_state),
        Col<E>("ipfs_service_state", &E::ipfs_service_state),
        Col<E>("cyfs_service_state", &E::cyfs_service_state),
        Col<E>("vrel_account", &E::vrel_account),
        Col<E>("device_id_real", &E::device_id_real),
        Col<E>("device_type", &E::device_type),
        Col<E>("cbs_token", &E::cbs_token),
        Col<E>("svc_state", &E::svc_state),
        Col<E>("version", &E::version),
        Col<E>("default_package", &E::default_package),
        Col<E>("use_cn_mirror", &E::use_cn_mirror),
        Col<E>("retain_data", &E::retain_data).Default("false"),
        Col<E>("rollback", &E::rollback),
        Col<E>("update_mpd", &E::update_mpd),
        Col<E>("deploy_type", &E::deploy_type),
    });
  }
};

// Background and remote task records.
struct TaskEntity : BaseEntity {
  static constexpr std::string_view kTable = "task";
  std::string task_type;
  std::string status;
  // Not the same column as results below. Both are text and differ by one letter, so mixing them
  // up still compiles.
  std::string result;
  std::string task_obj;
  // Not nullable, so an unset link holds 0. The column list has no means to declare it a foreign
  // key, and the database will not check it.
  int64_t associated_task_id = 0;
  std::string uuid;
  // A value of its own, apart from the inherited id, which is the key of this row.
  int64_t task_id = 0;
  std::string content;
  std::string target;
  std::string task_name;
  std::string results;
  std::string error;
  // Text in spite of the name: its type is kText, so the UTC handling of kTimestamp columns does
  // not apply and the writer decides the format.
  std::string result_created_at;
  int64_t ttl = 0;

  static constexpr auto Columns() {
    using E = TaskEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("task_type", &E::task_type),
        Col<E>("status", &E::status),
        Col<E>("result", &E::result),
        Col<E>("task_obj", &E::task_obj),
        Col<E>("associated_task_id", &E::associated_task_id),
        Col<E>("uuid", &E::uuid),
        Col<E>("task_id", &E::task_id),
        Col<E>("content", &E::content),
        Col<E>("target", &E::target),
        Col<E>("task_name", &E::task_name),
        Col<E>("results", &E::results),
        Col<E>("error", &E::error),
        Col<E>("result_created_at", &E::result_created_at),
        Col<E>("ttl", &E::ttl),
    });
  }
};

// CYFS binding data. No common columns and no primary key; rows are deleted for real.
struct BindEntity {
  // Without BaseEntity there is no deleted_at to mark and no id to address a single row; rows have
  // to be selected by the values of the columns below.
  static constexpr std::string_view kTable = "cyfs_bind";
  std::string owner;
  std::string desc;
  std::string sec;
  // An SQL keyword, like desc above, so a hand-written condition has to quote the column name.
  int64_t index = 0;
  int64_t task_id = 0;

  // Returns its own fields directly. WithBase<BindEntity> would not compile, because Col requires
  // BaseEntity to be a base of the record.
  static constexpr auto Columns() {
    using E = BindEntity;
    return std::array{Col<E>("owner", &E::owner), Col<E>("desc", &E::desc), Col<E>("sec", &E::sec),
                      Col<E>("index", &E::index), Col<E>("task_id", &E::task_id)};
  }
};

// Buckets and their credentials ("mybucket", "sharebucket1", "sharebucket2").
struct StorageAccessInfoEntity : BaseEntity {
  static constexpr std::string_view kTable = "storage_access_info";
  std::string tessel_id;
  std::string v_order_id;
  std::string bucket;
  // Text, while file_count and file_total below are integers; arithmetic on it needs parsing
  // first.
  std::string space;
  std::string token_key;
  // A separate column from typ below; nothing here derives one from the other or keeps them equal.
  std::string s_type;
  std::string typ;
  std::string access_key;
  std::string secret_key;
  int64_t file_count = 0;
  int64_t file_total = 0;

  // 11 own columns, 16 with the base ones.
  static constexpr auto Columns() {
    using E = StorageAccessInfoEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("tessel_id", &E::tessel_id), Col<E>("v_order_id", &E::v_order_id),
        Col<E>("bucket", &E::bucket), Col<E>("space", &E::space),
        Col<E>("token_key", &E::token_key), Col<E>("s_type", &E::s_type), Col<E>("typ", &E::typ),
        Col<E>("access_key", &E::access_key), Col<E>("secret_key", &E::secret_key),
        Col<E>("file_count", &E::file_count), Col<E>("file_total", &E::file_total)});
  }
};

// Mining-pool registrations (shares lent to pools).
struct MinerRegisterEntity : BaseEntity {
  static constexpr std::string_view kTable = "miner_register";
  std::string space;
  bool is_pin = false;
  std::string pin_size;
  int64_t expire_on_week = 0;
  std::string stake_asset;
  std::string vrel_account;
  // A column of its own beside the inherited deleted_at. Setting one does not set the other, so a
  // query for live rows has to say which of them it means.
  int64_t is_delete = 0;
  std::string miner_pool_addr;
  bool delete_data = false;
  std::string miner_pool_name;
  std::string status;
  std::string bucket;
  std::string version;
  // Text, whereas expire_on_week above is an integer, so the two cannot be compared directly.
  std::string miner_pool_expire;
  bool update_stack = false;
  bool is_stake = false;
  bool stake_sync = false;
  std::string new_stake_space;
  std::string new_stake_asset;
  std::string space_modify;
  bool rent = false;

  static constexpr auto Columns() {
    using E = MinerRegisterEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("space", &E::space),
        Col<E>("is_pin", &E::is_pin),
        Col<E>("pin_size", &E::pin_size),
        Col<E>("expire_on_week", &E::expire_on_week),
        Col<E>("stake_asset", &E::stake_asset),
        Col<E>("vrel_account", &E::vrel_account),
        Col<E>("is_delete", &E::is_delete),
        Col<E>("miner_pool_addr", &E::miner_pool_addr),
        Col<E>("delete_data", &E::delete_data),
        Col<E>("miner_pool_name", &E::miner_pool_name),
        Col<E>("status", &E::status),
        Col<E>("bucket", &E::bucket),
        Col<E>("version", &E::version),
        Col<E>("miner_pool_expire", &E::miner_pool_expire),
        Col<E>("update_stack", &E::update_stack),
        Col<E>("is_stake", &E::is_stake),
        Col<E>("stake_sync", &E::stake_sync),
        Col<E>("new_stake_space", &E::new_stake_space),
        Col<E>("new_stake_asset", &E::new_stake_asset),
        Col<E>("space_modify", &E::space_modify),
        Col<E>("rent", &E::rent),
    });
  }
};

// Installed component versions.
struct VersionEntity : BaseEntity {
  static constexpr std::string_view kTable = "version";
  std::string version;
  // A flag here, but an integer in MinerRegisterEntity and StakeMinerEntity. Assigning such an
  // integer to this member turns each nonzero value into true.
  bool is_delete = false;
  std::string components;

  static constexpr auto Columns() {
    using E = VersionEntity;
    return detail::WithBase<E>(std::array{Col<E>("version", &E::version),
                                          Col<E>("is_delete", &E::is_delete),
                                          Col<E>("components", &E::components)});
  }
};

// Installable apps.
struct AppEntity : BaseEntity {
  static constexpr std::string_view kTable = "app";
  std::string name;
  std::string state;
  std::string install_type;
  std::string version;
  std::string parms;
  std::string download_url;
  std::string install_ex_cmd;
  // The column is spelled with the extra underscore too, so conditions have to say
  // un_install_ex_cmd. The same goes for parms above.
  std::string un_install_ex_cmd;
  std::string upgrade_ex_cmd;
  std::string service_state;
  std::string start_ex_cmd;
  std::string stop_ex_cmd;

  static constexpr auto Columns() {
    using E = AppEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("name", &E::name),
        Col<E>("state", &E::state),
        Col<E>("install_type", &E::install_type),
        Col<E>("version", &E::version),
        Col<E>("parms", &E::parms),
        Col<E>("download_url", &E::download_url),
        Col<E>("install_ex_cmd", &E::install_ex_cmd),
        Col<E>("un_install_ex_cmd", &E::un_install_ex_cmd),
        Col<E>("upgrade_ex_cmd", &E::upgrade_ex_cmd),
        Col<E>("service_state", &E::service_state),
        Col<E>("start_ex_cmd", &E::start_ex_cmd),
        Col<E>("stop_ex_cmd", &E::stop_ex_cmd),
    });
  }
};

// Pairs a version with a name. A column list cannot declare uniqueness or a link to the "app"
// table, so avoiding duplicates and names without an app is up to the writer.
struct AppVersionEntity : BaseEntity {
  static constexpr std::string_view kTable = "app_version";
  std::string version;
  std::string name;

  static constexpr auto Columns() {
    using E = AppVersionEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("version", &E::version), Col<E>("name", &E::name)});
  }
};

// App credentials.
struct AppSecEntity : BaseEntity {
  static constexpr std::string_view kTable = "app_sec";
  // 64 bits wide because columns have no narrower integer type. Values outside 0 to 65535 fit as
  // well, so a range check belongs to the writer.
  int64_t port = 0;
  std::string name;
  // An ordinary text column to generic code: no descriptor field marks it as secret, so code that
  // logs records column by column has to leave it out itself.
  std::string password;

  static constexpr auto Columns() {
    using E = AppSecEntity;
    return detail::WithBase<E>(std::array{Col<E>("port", &E::port), Col<E>("name", &E::name),
                                          Col<E>("password", &E::password)});
  }
};

// Network interface data with the addresses and the mask as free text. No format is enforced, so
// two spellings of one MAC address count as different values.
struct NetEntity : BaseEntity {
  static constexpr std::string_view kTable = "net_info";
  std::string mac_address;
  std::string ip_address;
  std::string subnet_mask;
  std::string interface_name;

  static constexpr auto Columns() {
    using E = NetEntity;
    return detail::WithBase<E>(std::array{
        Col<E>("mac_address", &E::mac_address), Col<E>("ip_address", &E::ip_address),
        Col<E>("subnet_mask", &E::subnet_mask), Col<E>("interface_name", &E::interface_name)});
  }
};

// Ties a disk name to a second text. The key is the inherited id, so two rows may hold the same
// pair.
struct DiskEntity : BaseEntity {
  static constexpr std::string_view kTable = "disk_info";
  std::string disk_name;
  std::string sn;

  static constexpr auto Columns() {
    using E = DiskEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("disk_name", &E::disk_name), Col<E>("sn", &E::sn)});
  }
};

// Friend devices.
struct FriendEntity : BaseEntity {
  static constexpr std::string_view kTable = "friend";
  // One of several identifiers in this record, with user_uuid and peer_id. None of them is the
  // primary key, so a lookup by any of them may match more than one row.
  std::string device_id;
  bool bind = false;
  std::string user_uuid;
  std::string email;
  std::string peer_id;
  std::string vrel_account;
  std::string pub_key;
  std::string ip_address;

  static constexpr auto Columns() {
    using E = FriendEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("device_id", &E::device_id), Col<E>("bind", &E::bind),
                   Col<E>("user_uuid", &E::user_uuid), Col<E>("email", &E::email),
                   Col<E>("peer_id", &E::peer_id), Col<E>("vrel_account", &E::vrel_account),
                   Col<E>("pub_key", &E::pub_key), Col<E>("ip_address", &E::ip_address)});
  }
};

// Head-controller registration.
struct HcEntity : BaseEntity {
  static constexpr std::string_view kTable = "hc";
  // AccountEntity and FriendEntity have a column of this name too; each table keeps its own flag,
  // and setting one leaves the others as they are.
  bool bind = false;
  std::string hc_token;
  std::string hc_ip_addr;
  std::string hc_broker;
  std::string hc_common;
  std::string user_uuid;
  std::string user_name;

  static constexpr auto Columns() {
    using E = HcEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("bind", &E::bind), Col<E>("hc_token", &E::hc_token),
                   Col<E>("hc_ip_addr", &E::hc_ip_addr), Col<E>("hc_broker", &E::hc_broker),
                   Col<E>("hc_common", &E::hc_common), Col<E>("user_uuid", &E::user_uuid),
                   Col<E>("user_name", &E::user_name)});
  }
};

// Device wallet accounts.
struct WalletAccountEntity : BaseEntity {
  static constexpr std::string_view kTable = "wallet_account";
  // GetEthPubkey selects on this column by its text name with the value "eth". Renaming it in
  // Columns() would break that query at run time, not at compile time.
  std::string wallet_type;
  std::string address;
  std::string pubkey;

  static constexpr auto Columns() {
    using E = WalletAccountEntity;
    return detail::WithBase<E>(std::array{Col<E>("wallet_type", &E::wallet_type),
                                          Col<E>("address", &E::address),
                                          Col<E>("pubkey", &E::pubkey)});
  }
};

// Holds two text identifiers of a storage pool. Neither is the primary key, so updating a row by
// id needs a lookup by one of them first.
struct StoragePoolEntity : BaseEntity {
  static constexpr std::string_view kTable = "storage_pool";
  std::string storage_pool_peer_id;
  std::string storage_pool_uuid;

  static constexpr auto Columns() {
    using E = StoragePoolEntity;
    return detail::WithBase<E>(std::array{Col<E>("storage_pool_peer_id", &E::storage_pool_peer_id),
                                          Col<E>("storage_pool_uuid", &E::storage_pool_uuid)});
  }
};

// The wallet registered by the app.
struct CrestWalletEntity : BaseEntity {
  static constexpr std::string_view kTable = "device_wallet";
  std::string version;
  std::string wallet_addr;
  std::string wallet_type;
  // Spelled pub_key here and in FriendEntity but pubkey in WalletAccountEntity. The column names
  // differ in the same way, so a condition cannot be copied from one table to the other.
  std::string pub_key;

  static constexpr auto Columns() {
    using E = CrestWalletEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("version", &E::version), Col<E>("wallet_addr", &E::wallet_addr),
                   Col<E>("wallet_type", &E::wallet_type), Col<E>("pub_key", &E::pub_key)});
  }
};

// Stake records.
struct StakeMinerEntity : BaseEntity {
  // Seven columns, from space to space_modify, share their names with MinerRegisterEntity, yet
  // nothing keeps the two tables in step. A change that concerns both belongs in one
  // Db::Transaction.
  static constexpr std::string_view kTable = "stake_miner";
  std::string space;
  int64_t expire_on_week = 0;
  std::string stake_asset;
  int64_t is_delete = 0;
  std::string status;
  // Kept apart from the inherited memo. A second member called memo would hide BaseEntity::memo,
  // and listing it would put the same column name into the table twice.
  std::string stake_memo;
  bool stake_sync = false;
  std::string space_modify;

  // 8 own columns, 13 with the base ones.
  static constexpr auto Columns() {
    using E = StakeMinerEntity;
    return detail::WithBase<E>(
        std::array{Col<E>("space", &E::space), Col<E>("expire_on_week", &E::expire_on_week),
                   Col<E>("stake_asset", &E::stake_asset), Col<E>("is_delete", &E::is_delete),
                   Col<E>("status", &E::status), Col<E>("stake_memo", &E::stake_memo),
                   Col<E>("stake_sync", &E::stake_sync), Col<E>("space_modify", &E::space_modify)});
  }
};

// Any record type of the list above.
template <class E>
concept Entity = requires {
  { E::kTable } -> std::convertible_to<std::string_view>;
  E::Columns();
};

}  // namespace keelbox::db
