#pragma once

// The words that long work writes into its rows, as stored and answered: the deployment states of
// the "service" table (svc_state, cbs_state, ipfs_state, cyfs_state) and of the "app" table
// (state), and the names of the storage daemon's buckets. Each word has one home here, with the
// predicates that read it, so that "deployed" or "busy" means the same in every handler and loop.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace keelbox::db {

enum class DeployState : uint8_t {
  kNone,           // "": never deployed
  kPendingInit,    // "pending_init": waiting for its first deployment
  kInitializing,   // "initializing": a deployment under way
  kUpgrading,      // "upgrading": an upgrade (or roll back) under way
  kResetting,      // "resetting": a reset under way
  kFinish,         // "finish": deployed
  kUpgradeFinish,  // "upgrade_finish": deployed by an upgrade (read, never written here)
  kFailed,         // "failed"
  kUpgradeFailed,  // "upgrade_failed"
  kResetFailed,    // "reset_failed"
};

inline constexpr std::array<std::string_view, 10> kDeployStateNames = {
    "",       "pending_init",   "initializing", "upgrading",      "resetting",
    "finish", "upgrade_finish", "failed",       "upgrade_failed", "reset_failed"};

// The stored word of a state.
constexpr std::string_view WireName(DeployState s) {
  return kDeployStateNames[static_cast<size_t>(s)];
}

// The state a stored word names; nullopt for any other word.
constexpr std::optional<DeployState> ParseDeployState(std::string_view word) {
  for (size_t i = 0; i < kDeployStateNames.size(); ++i) {
    if (kDeployStateNames[i] == word) return static_cast<DeployState>(i);
  }
  return std::nullopt;
}

inline constexpr std::string_view kStatePendingInit = WireName(DeployState::kPendingInit);
inline constexpr std::string_view kStateInitializing = WireName(DeployState::kInitializing);
inline constexpr std::string_view kStateUpgrading = WireName(DeployState::kUpgrading);
inline constexpr std::string_view kStateResetting = WireName(DeployState::kResetting);
inline constexpr std::string_view kStateFinish = WireName(DeployState::kFinish);
inline constexpr std::string_view kStateUpgradeFinish = WireName(DeployState::kUpgradeFinish);
inline constexpr std::string_view kStateFailed = WireName(DeployState::kFailed);
inline constexpr std::string_view kStateUpgradeFailed = WireName(DeployState::kUpgradeFailed);
inline constexpr std::string_view kStateResetFailed = WireName(DeployState::kResetFailed);

// A deployment under way ("initializing", "upgrading" or "resetting"): requests that would start
// another one are refused, and a restart finds it cut off.
constexpr bool IsTransitional(std::string_view state) {
  return state == kStateInitializing || state == kStateUpgrading || state == kStateResetting;
}

// Deployed: "finish", or "upgrade_finish", which readers take for the same.
constexpr bool IsDeployed(std::string_view state) {
  return state == kStateFinish || state == kStateUpgradeFinish;
}

// The storage daemon's buckets: the owner's own space, whose token key signs device tokens, and
// the two spaces lent to mining pools.
inline constexpr std::string_view kOwnerBucket = "mybucket";
inline constexpr std::string_view kShareBucket1 = "sharebucket1";
inline constexpr std::string_view kShareBucket2 = "sharebucket2";

}  // namespace keelbox::db
