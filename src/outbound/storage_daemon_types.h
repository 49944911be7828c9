#pragma once

// What the storage daemon reports about its spaces; plain values, shared by its client and the
// fake daemon of the tests.

#include <cstdint>
#include <string>

namespace keelbox::outbound {

// One entry of the daemon's per-order file counts.
struct FileCount {
  std::string id;
  int64_t total = 0;
  int64_t count = 0;
};

// One storage backend of the daemon, with its sizes in bytes.
struct BackendInfo {
  std::string bucket;
  std::string endpoint;
  int64_t size_in_bytes = 0;
  int64_t used_in_bytes = 0;
  int64_t remain_in_bytes = 0;
  bool is_auto_encrypt = false;
  std::string id;
};

}  // namespace keelbox::outbound
