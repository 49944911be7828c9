#pragma once

// App credentials kept in "app_sec". Besides the generic installer's rows (named after their
// app, dropped when the app is uninstalled), each device draws its own default credentials at
// first use and keeps them under names of their own, so that an uninstall never drops them:
// the Samba share password, the qBittorrent web password and the aria2 RPC secret.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::apps {

inline constexpr std::string_view kSambaPassSecret = "default:smbt:samba_pass";
inline constexpr std::string_view kQbPasswordSecret = "default:qbittorrent:qb_password";
inline constexpr std::string_view kAria2Secret = "default:aria2:rpc_secret";

// Length of every drawn password (letters and digits).
inline constexpr size_t kDrawnSecretLength = 12;

// The default qBittorrent web user.
inline constexpr std::string_view kDefaultQbUser = "admin";

// The credential of that name, drawn and stored at first use. Two callers drawing at once
// agree: the first stored row wins.
Result<std::string> DrawnCredential(db::Db& db, std::string_view name);

// The credential of that name when one has been drawn; nothing otherwise or on a read error.
std::optional<std::string> StoredCredential(db::Db& db, std::string_view name);

}  // namespace keelbox::apps
