// Request binding: a request body (and the same bytes as a query string) onto two real request
// records, the account registration and the miner registration with its exact amounts, through
// the entry points the handlers call (http::BindJson, http::BindQuery, the bindings of
// api/v1/request_bindings).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/v1/account.h"
#include "api/v1/request_bindings.h"
#include "core/decimal.h"
#include "fuzz_support.h"
#include "http/bind.h"
#include "http/request.h"
#include "http/validator.h"
#include "mining/register_request.h"

namespace keelbox::fuzz {
namespace {

using api::v1::CreateAccountBinding;
using api::v1::CreateAccountDto;
using mining::RegisterMinerRequest;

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

  // The miner registration as its handler binds it; every amount given as a JSON number comes
  // back as an exact decimal that reads again as itself.
  RegisterMinerRequest miner;
  if (!api::v1::BindRegisterMiner(req, miner)) return;
  auto parsed = http::ParseJsonBody(body);
  if (!parsed) return;
  for (auto [key, text] :
       {std::pair{"space", &miner.space}, std::pair{"stake_asset", &miner.stake_asset}}) {
    const nlohmann::json* member = http::FindKey(*parsed, key);
    if (member == nullptr || !member->is_number()) continue;
    auto again = core::Decimal::Parse(*text);
    KEELBOX_FUZZ_CHECK(again.has_value(), "exact amount does not read back", *text);
    KEELBOX_FUZZ_CHECK(again->String() == *text, "exact amount is not in its shortest form", *text,
                       again->String());
  }
}

void BindQueryText(std::string_view query) {
  http::Request req({.method = http::Method::kGet,
                     .uri = "/v1/account/register?" + std::string(query),
                     .validator = &Validations()});
  CreateAccountDto account;
  if (http::BindQuery(req, CreateAccountBinding(), account)) CheckAccount(account);
  RegisterMinerRequest miner;
  (void)http::BindQuery(req, api::v1::RegisterMinerBinding(), miner);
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
