/*
 * Maintains the app entries, with their addresses and credentials, in the storage daemon's JSON
 * configuration. RegisterApp fetches the secret where one is needed and calls UpdateAppConf, which
 * builds the entry, backs the file up and merges it in; DeleteAppConf reads the list, filters it
 * and writes it back whole. Both kinds of change end in EditApps, which does the locked read, edit
 * and write. A missing configuration file counts as success, since there is nothing to change.
 */
#include "apps/app_conf.h"

#include <filesystem>
#include <mutex>

#include "appliance/service_ops.h"
#include "apps/app_secrets.h"
#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "zconfig.pb.h"

namespace keelbox::apps {
namespace {

constexpr const char* kMpdConfError = "update mpd service conf error is: ";

// An empty `path` stands for the configured file. The result is resolved for file access, so pass
// in appliance paths, not resolved ones.
std::string MpdPath(const daemon_conf::ConfFiles& deps, std::string_view path) {
  return deps.box.paths.Resolve(
      path.empty() ? std::string_view(deps.box.zconfig.mpdserjson().path()) : path);
}

// The names of entries, for the log (their credentials stay out).
std::string Names(const std::vector<daemon_conf::MpdAppEntry>& entries) {
  // Two entries give "[a@x b@y]", none gives "[]"; a length above 1 means that an entry already
  // follows the bracket.
  std::string out = "[";
  for (const daemon_conf::MpdAppEntry& e : entries) {
    if (out.size() > 1) out += ' ';
    out += e.app_name + "@" + e.addr;
  }
  return out + "]";
}

// Whether the daemon's configuration exists; nullopt (logged) when that cannot be told.
std::optional<bool> MpdConfExists(const daemon_conf::ConfFiles& deps) {
  const std::string& shown = deps.box.zconfig.mpdserjson().path();
  std::error_code ec;
  // The error_code overload does not throw: a missing file gives false with no error, while an
  // unreadable parent directory, for example, sets `ec`.
  const bool exists = std::filesystem::exists(MpdPath(deps, ""), ec);
  if (ec) {
    log::Infof("Error while checking path %s: %v\n", shown, ec.message());
    return std::nullopt;
  }
  if (!exists) {
    log::Infof("Path %s does not exist.\n", shown);
    return false;
  }
  log::Infof("Path %s exists.\n", shown);
  return true;
}

// Runs `edit` on the text of `source` and writes what it returns to `target`. If the read or the
// edit fails, `target` is left untouched.
template <class Edit>
Status EditApps(const daemon_conf::ConfFiles& deps, std::string_view source,
                std::string_view target, Edit edit) {
  const std::string from = MpdPath(deps, source);
  const std::string to = MpdPath(deps, target);
  // Held from the read to the write, so that two edits through here cannot both start from the
  // same text and lose one change. `edit` must not take this lock again.
  std::lock_guard lock(deps.mpd_conf_lock);
  auto text = core::ReadFile(from);
  if (!text) {
    log::Error(kMpdConfError, text.error());
    return std::unexpected(text.error());
  }
  auto edited = edit(*text);
  if (!edited) {
    log::Error(kMpdConfError, edited.error().message);
    // Only the message of the edit's error is kept; callers see kInvalidArgument whatever its kind
    // was.
    return Fail(ErrorKind::kInvalidArgument, edited.error().message);
  }
  // A failed write is returned without a log line here, so the callers log it.
  return core::WriteSecretFileAtomic(to, *edited);
}

}  // namespace

Status UpdateMpdAppConf(const daemon_conf::ConfFiles& deps, std::string_view source,
                        std::string_view target,
                        const std::vector<daemon_conf::MpdAppEntry>& entries) {
  log::Infof("start to update mpd app,apps is %s", Names(entries));
  Status st = EditApps(deps, source, target, [&](const std::string& text) {
    return daemon_conf::EditMpdApps(text, entries);
  });
  log::Infof("existingAppMap is %s", Names(entries));
  if (st) log::Infof("End to update mpd app,apps is %s", Names(entries));
  return st;
}

// Replaces the app list with `entries`, where UpdateMpdAppConf edits single entries into it: an
// app left out of `entries` is meant to go.
Status UpdateMpdAllAppConf(const daemon_conf::ConfFiles& deps, std::string_view source,
                           std::string_view target,
                           const std::vector<daemon_conf::MpdAppEntry>& entries) {
  log::Infof("apps is %s", Names(entries));
  return EditApps(deps, source, target, [&](const std::string& text) {
    return daemon_conf::ReplaceMpdApps(text, entries);
  });
}

Result<std::vector<daemon_conf::MpdAppEntry>> GetAppsFromMpdConf(const daemon_conf::ConfFiles& deps,
                                                                 std::string_view file) {
  auto text = core::ReadFile(MpdPath(deps, file));
  if (!text) return std::unexpected(std::move(text.error()));
  auto apps = daemon_conf::MpdAppsOf(*text);
  if (!apps) return Fail(ErrorKind::kInvalidArgument, apps.error().message);
  return std::move(*apps);
}

bool UpdateAppConf(const daemon_conf::ConfFiles& deps, std::string_view secret,
                   std::string_view name, std::string_view password, std::string_view user,
                   std::string_view address) {
  log::Infof("Start to update app,name is %s", name);
  const auto exists = MpdConfExists(deps);
  // An existence check that failed is an error, unlike a file known to be missing, which the next
  // line reports as success.
  if (!exists) return false;
  if (!*exists) return true;

  std::vector<daemon_conf::MpdAppEntry> entries;
  if (name == "aria2") {
    // The fields are name, address, access key, secret key and session token, in this order. The
    // aria2 secret travels as the session token, and DeleteAppConf relies on that when it chooses
    // what to clear.
    entries.push_back({"aria2", std::string(kAria2Addr), {}, {}, std::string(secret)});
  } else if (name == "qbittorrent") {
    // The login goes into the key fields: user as access key, password as secret key.
    entries.push_back(
        {"qbittorrent", std::string(address), std::string(user), std::string(password), {}});
  } else if (name == "zorvi_ai_lite") {
    // Address and access key are fixed constants here, so the caller's `user`, `password` and
    // `address` are not used.
    entries.push_back({std::string(kChatAppName),
                       std::string(kChatAppAddr),
                       std::string(kChatAccessKey),
                       std::string(secret),
                       {}});
  }
  const std::string& path = deps.box.zconfig.mpdserjson().path();
  // Taken before the edit so that it holds the old state. A failed backup is only logged and does
  // not stop the update.
  appliance::BackUpSvc(deps.box, path);
  if (auto st = UpdateMpdAppConf(deps, path, path, entries); !st) {
    log::Infof("update mpd app error is %s", st.error());
    return false;
  }
  log::Infof("End to update app,name is %s", name);
  return true;
}

bool RegisterApp(const daemon_conf::ConfFiles& deps, std::string_view name, std::string_view user,
                 std::string_view password, std::string_view address) {
  std::string secret;
  // Only aria2 has its secret read from the database. If that fails, the function returns before
  // the configuration is touched.
  if (name == "aria2") {
    auto drawn = DrawnCredential(deps.db, kAria2Secret);
    if (!drawn) {
      log::Errorf("read the aria2 secret failed: %s", drawn.error());
      return false;
    }
    secret = std::move(*drawn);
  }
  // Mind the order: UpdateAppConf takes the password before the user, the reverse of this
  // function, and swapping the two would still compile.
  return UpdateAppConf(deps, secret, name, password, user, address);
}

bool DeleteAppConf(const daemon_conf::ConfFiles& deps, std::string_view name) {
  const auto exists = MpdConfExists(deps);
  if (!exists) return false;
  if (!*exists) return true;
  const std::string& path = deps.box.zconfig.mpdserjson().path();
  auto apps = GetAppsFromMpdConf(deps, path);
  if (!apps) {
    log::Infof("update mpd app error is %s", apps.error());
    return false;
  }
  log::Infof("originalApps is %s", Names(*apps));
  std::vector<daemon_conf::MpdAppEntry> kept;
  for (daemon_conf::MpdAppEntry& e : *apps) {
    // Drops each entry of that name, duplicates included, and also entries with neither name nor
    // address. A name that is not in the list is no error; the rest is still written back.
    if (e.app_name == name || (e.app_name.empty() && e.addr.empty())) continue;
    // Each kept entry retains only the credentials its kind uses: aria2 the session token, the
    // next group the two keys.
    if (e.app_name == "aria2") {
      e.access_key.clear();
      e.secret_key.clear();
    } else if (e.app_name == "qbittorrent" || e.app_name == "zorvi_ai_lite" ||
               e.app_name == kChatAppName) {
      e.session_token.clear();
    } else {
      // An app of another name keeps just its name and address.
      e.access_key.clear();
      e.secret_key.clear();
      e.session_token.clear();
    }
    log::Infof("cleanedApp is %s", e.app_name);
    // The entry is moved out of `apps`, so that list must not be read after the loop.
    kept.push_back(std::move(e));
  }
  log::Infof("remain Apps is %s", Names(kept));
  appliance::BackUpSvc(deps.box, path);
  if (auto st = UpdateMpdAllAppConf(deps, path, path, kept); !st) {
    log::Infof("update mpd app error is %s", st.error());
    return false;
  }
  return true;
}

}  // namespace keelbox::apps
