#pragma once

// The owner's request to lend a share of the disk to a mining pool, or to stake space.

#include <cstdint>
#include <string>

namespace keelbox::mining {

struct RegisterMinerRequest {
  std::string space;        // GB, integer text
  bool is_pin = false;
  std::string pin_size;     // 5, 10 or 15
  int64_t expire_on_week = 0;
  std::string stake_asset;  // exact decimal text
  std::string vrel_account;
  std::string miner_pool_addr;
  std::string miner_pool_name;
  std::string stake_memo;
  bool is_stake = false;
  int64_t rate = 0;
};

}  // namespace keelbox::mining
