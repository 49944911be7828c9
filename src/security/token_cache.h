#pragma once

// Tokens issued here that a check has accepted (signature, times and the account they name),
// so that the next request with the same token skips the verification and the account read.
//
//   const uint64_t generation = cache.Generation();   // before reading the account
//   ... verify, read the account, decide ...
//   cache.Insert(kind, token, entry, generation);      // dropped if an account changed since
//
// Any change of an account (password, status, deletion, access password) calls Invalidate():
// every entry goes at once, and an entry whose check began before the change is never stored.
// A hit still applies the token's time limits. The cache is bounded; it only ever holds tokens
// that verified, so a flood of forged tokens cannot fill it. Safe for use from every thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace keelbox::security {

class TokenCache {
 public:
  // The check a token passed; a token accepted by one check is not thereby accepted by another.
  enum class Kind : uint8_t { kUser, kAccess };

  struct Entry {
    int64_t user_id = 0;
    std::string username;                  // the "username" claim
    std::string access_pass;               // the "access_pass" claim
    std::optional<int64_t> exp, iat, nbf;  // Unix seconds
  };

  explicit TokenCache(size_t capacity_per_kind = 1024) : capacity_(capacity_per_kind) {}

  // The entry of `token` for `kind` when one is stored and its times hold at `now` (Unix
  // seconds); an expired entry is dropped.
  std::optional<Entry> Find(Kind kind, std::string_view token, int64_t now);
  // Stores an accepted token, unless an account changed after `generation` was read.
  void Insert(Kind kind, std::string_view token, Entry entry, uint64_t generation);
  uint64_t Generation() const;
  // Drops every entry; checks that began before this store nothing.
  void Invalidate();

  size_t SizeForTest() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  const size_t capacity_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  Map maps_[2];
};

}  // namespace keelbox::security
