/*
 * Maps JSON request bodies onto records for account and miner registration. The two binding tables
 * are built on first use and then shared. A miner registration passes through two stages: the
 * table fills the ordinary members, then the two amounts are read from the raw body so that their
 * digits are kept. An error in one stage does not stop the members after it from being read,
 * unless the body is not JSON at all.
 */
#include "api/v1/request_bindings.h"

#include <utility>

#include "api/exact_json.h"
#include "api/v1/account.h"
#include "http/json.h"

namespace keelbox::api::v1 {

using mining::RegisterMinerRequest;

// Each rule text covers its own field only, so nothing here compares password with
// confirmPassword. A username of two characters fails min=3; the fields without a rule text are
// not checked.
const http::Binding<CreateAccountDto>& CreateAccountBinding() {
  static const auto binding =
      http::Binding<CreateAccountDto>("CreateAccountDto")
          .Field("username", &CreateAccountDto::username, "required,min=3,max=10")
          .Field("password", &CreateAccountDto::password, "required,min=6,max=16")
          .Field("confirmPassword", &CreateAccountDto::confirm_password, "required,min=6,max=16")
          .Field("email", &CreateAccountDto::email)
          .Field("vrel_account", &CreateAccountDto::vrel_account)
          .Field("tessel_crest_name", &CreateAccountDto::tessel_crest_name)
          .Field("is_sync", &CreateAccountDto::is_sync);
  return binding;
}

const http::Binding<RegisterMinerRequest>& RegisterMinerBinding() {
  static const auto binding = http::Binding<RegisterMinerRequest>("RegisterMinerRequestItem")
                                  .Field("is_pin", &RegisterMinerRequest::is_pin)
                                  .Field("pin_size", &RegisterMinerRequest::pin_size)
                                  .Field("expire_on_week", &RegisterMinerRequest::expire_on_week)
                                  .Field("vrel_account", &RegisterMinerRequest::vrel_account)
                                  .Field("miner_pool_addr", &RegisterMinerRequest::miner_pool_addr)
                                  .Field("miner_pool_name", &RegisterMinerRequest::miner_pool_name)
                                  .Field("stake_memo", &RegisterMinerRequest::stake_memo)
                                  .Field("is_stake", &RegisterMinerRequest::is_stake)
                                  .Field("rate", &RegisterMinerRequest::rate);
  return binding;
}

// If the body cannot be parsed, the record stays untouched. Otherwise the first error is
// remembered while the remaining members are still read.
Status BindRegisterMiner(const http::Request& req, RegisterMinerRequest& out) {
  auto body = http::ParseJsonBody(req.body());
  if (!body) return std::unexpected(std::move(body.error()));
  Status bound = RegisterMinerBinding().FromJson(*body, out, req.validator());
  for (auto [key, field] : {std::pair{"space", &RegisterMinerRequest::space},
                            std::pair{"stake_asset", &RegisterMinerRequest::stake_asset}}) {
    // Takes the raw body as well as the parsed one, since a number like 0.12345678901234567890
    // loses digits once it is parsed as a double.
    auto text = api::ExactTextMember(req.body(), *body, key);
    if (!text) {
      // Only the first error is kept: if "space" and "stake_asset" both fail, the caller gets the
      // one for "space", or an earlier one from the table.
      if (bound) bound = std::unexpected(std::move(text.error()));
      continue;
    }
    out.*field = std::move(*text);
  }
  return bound;
}

}  // namespace keelbox::api::v1
