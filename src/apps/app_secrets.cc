/*
 * Looks credentials up by name in one table; DrawnCredential fills a gap with a random password,
 * while StoredCredential only reads.
 */
#include "apps/app_secrets.h"

#include "security/random.h"

namespace keelbox::apps {

Result<std::string> DrawnCredential(db::Db& db, std::string_view name) {
  auto row = db.First<db::AppSecEntity>("name = ?", {name});
  if (row) return std::move(row->password);
  // Only a missing row leads to a draw. After any other read error a credential may already exist,
  // and a new one would not match it.
  if (!row.error().Is(ErrorKind::kNotFound)) return std::unexpected(std::move(row.error()));
  db::AppSecEntity fresh;
  fresh.name = std::string(name);
  fresh.password = security::RandSeq(kDrawnSecretLength);
  if (auto id = db.Create(fresh); !id) return std::unexpected(std::move(id.error()));
  // Returns the row as stored, not the local draw, since another caller's row may have come first.
  row = db.First<db::AppSecEntity>("name = ?", {name});
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(row->password);
}

std::optional<std::string> StoredCredential(db::Db& db, std::string_view name) {
  auto row = db.First<db::AppSecEntity>("name = ?", {name});
  if (!row) return std::nullopt;
  return std::move(row->password);
}

}  // namespace keelbox::apps
