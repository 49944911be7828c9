/*
 * Looks up the first account row whose bind flag is set and keeps three outcomes apart: an owner,
 * no owner, and a failed query.
 */
#include "api/v2/bound_owner.h"

namespace keelbox::api::v2 {

Result<std::optional<std::string>> BoundUserUuid(db::Db& db) {
  auto account = db.First<db::AccountEntity>("bind = ?", {true});
  if (!account) {
    if (account.error().Is(ErrorKind::kNotFound)) return std::optional<std::string>();
    return std::unexpected(account.error());
  }
  return std::optional<std::string>(std::move(account->user_uuid));
}

}  // namespace keelbox::api::v2
