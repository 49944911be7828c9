// Request binding: a request body (and the same bytes as a query string) onto two real request
// records, the account registration and the miner registration with its exact amounts, through
// the entry points the handlers call (http::BindJson, http::BindQuery, api::ExactTextMember).

#include <cstdint>
#include <string>

#include "api/exact_json.h"
#include "api/v1/account.h"
#include "core/decimal.h"
#include "fuzz_support.h"
#include "http/bind.h"
#include "http/request.h"
#include "http/validator.h"
#include "mining/register_request.h"

namespace keelbox::fuzz {
namespace {

using api::v1::CreateAccountDto;
using mining::RegisterMinerRequest;

// As the account handler binds the registration body.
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

// As the miner handler binds the registration body ("space" and "stake_asset" apart).
const http::Binding<RegisterMinerRequest>& RegisterBinding() {
  static const auto binding =
      http::Binding<RegisterMinerRequest>("RegisterMinerRequestItem")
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

const http::Validator& Validations() {
  static const http::Validator validator = [] {
    http::Validator v;
    http::RegisterNamedRules(v);
    return v;
  }();
  return validator;
}

// What a bound registration record must satisfy: the rules of its binding.
void CheckAccount(const CreateAccountDto& dto) {
  const size_t user = http::CountChars(dto.username);
  const size_t pass = http::CountChars(dto.password);
  const size_t confirm = http::CountChars(dto.confirm_password);
  KEELBOX_FUZZ_CHECK(user >= 3 && user <= 10, "bound username breaks min=3,max=10", dto.username);
  KEELBOX_FUZZ_CHECK(pass >= 6 && pass <= 16, "bound password breaks min=6,max=16", dto.password);
  KEELBOX_FUZZ_CHECK(confirm >= 6 && confirm <= 16, "bound confirmPassword breaks min=6,max=16",
                     dto.confirm_password);
}

void BindBody(std::string_view body) {
  http::Request req({.method = http::Method::kPost,
                     .uri = "/v1/account/register",
                     .body = std::string(body),
                     .validator = &Validations()});
  CreateAccountDto account;
  if (http::BindJson(req, CreateAccountBinding(), account)) CheckAccount(account);

  auto parsed = http::ParseJsonBody(body);
  if (!parsed) return;
  RegisterMinerRequest miner;
  (void)RegisterBinding().FromJson(*parsed, miner, &Validations());
  for (const char* key : {"space", "stake_asset"}) {
    auto text = api::ExactTextMember(body, *parsed, key);
    if (!text) continue;
    // A member given as a number comes back as an exact decimal that reads again as itself.
    const nlohmann::json* member = http::FindKey(*parsed, key);
    if (member == nullptr || !member->is_number()) continue;
    auto again = core::Decimal::Parse(*text);
    KEELBOX_FUZZ_CHECK(again.has_value(), "exact amount does not read back", *text);
    KEELBOX_FUZZ_CHECK(again->String() == *text, "exact amount is not in its shortest form",
                       *text, again->String());
  }
}

void BindQueryText(std::string_view query) {
  http::Request req({.method = http::Method::kGet,
                     .uri = "/v1/account/register?" + std::string(query),
                     .validator = &Validations()});
  CreateAccountDto account;
  if (http::BindQuery(req, CreateAccountBinding(), account)) CheckAccount(account);
  RegisterMinerRequest miner;
  (void)http::BindQuery(req, RegisterBinding(), miner);
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  const std::string_view text = keelbox::fuzz::Text(data, size);
  keelbox::fuzz::BindBody(text);
  keelbox::fuzz::BindQueryText(text);
  return 0;
}
