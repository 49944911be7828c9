#pragma once

// The TOML configuration files of the pin service and of CBS as pure functions. A file is
// rendered from its record alone: "key = value" lines in the record's order, texts in double
// quotes (escaped), arrays in brackets, booleans "true"/"false", integers in decimal, no tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace keelbox::daemon_conf {

// The pin service's file, keys in this order.
struct PinSerTomlFile {
  std::string device_id;
  std::string owner_id;
  std::string bind_address;
  std::string people_id;
  bool support_cyfs = false;
  std::string zorvi_endpoint;
  std::string mount_point;
  bool server_tls = false;
  int64_t timeout = 0;
};

// The CBS file, keys in this order.
struct CbsTomlFile {
  int64_t bins = 0;
  std::string device_id;
  std::string owner_id;
  std::string endpoint;
  std::string mount_point;
  std::vector<std::string> bucket_path;
  int64_t limit_size = 0;
  std::string vrel_account;
  std::string ipfs_client;
  std::string rpc_tls_ca;
  std::string access_token;
  bool support_cyfs = false;
  bool support_ipfs = false;
  int64_t gc_interval = 0;
  bool server_tls = false;
  bool tls_auto = false;
  std::string zone;
};

// Fails only for a text that is not UTF-8, which TOML cannot hold.
Result<std::string> RenderPinSerToml(const PinSerTomlFile& file);
Result<std::string> RenderCbsToml(const CbsTomlFile& file);

// Checks that `text` is a TOML document; the error describes the first fault and its line.
Status ParseToml(std::string_view text);

// What an earlier CBS file gives to the next one.
struct CbsPrevious {
  std::string device_id;
  std::string access_token;
};

// Reads an earlier CBS file as a CbsTomlFile record: a document that is not TOML, or a key of
// the record holding a value of another type, is an error. Keys the record does not have are
// ignored; missing keys read as empty.
Result<CbsPrevious> ParseCbsToml(std::string_view text);

}  // namespace keelbox::daemon_conf
