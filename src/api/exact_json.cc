/*
 * Reads one numeric member of a JSON body without rounding it through a double. ExactTextMember
 * finds the member in the tree the caller already parsed, and for a number runs a second pass over
 * the same body with NumberTexts, which keeps the digits that the tree has lost. Those digits then
 * go through core::Decimal, which writes the result. Text, null and missing members are answered
 * from the tree alone.
 */
#include "api/exact_json.h"

#include <map>

#include "core/decimal.h"
#include "http/bind.h"

namespace keelbox::api {
namespace {

using Json = nlohmann::json;

// Collects the literal text of every number that is a direct member of the top-level object.
class NumberTexts : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, std::string, std::less<>> texts;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t v) override { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  // Besides fractions and exponents, nlohmann also reports integers too large for 64 bits here;
  // `s` is the literal as written, so their digits survive.
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Arrays raise the depth too, so in {"a":[1],"b":{"c":2},"d":3} only 3, under "d", is
    // recorded.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value() { return true; }
  bool Number(std::string text) {
    if (depth_ == 1) texts[key_] = std::move(text);
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

Result<std::string> ExactTextMember(std::string_view body, const Json& parsed,
                                    std::string_view key) {
  const Json* value = http::FindKey(parsed, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_number()) {
    return Fail(ErrorKind::kInvalidArgument,
                "json: cannot unmarshal " + std::string(value->type_name()) + " into field " +
                    std::string(key) + " of type string");
  }
  // The key in the body may be spelled differently from `key`, so its real spelling is found by
  // the address of the matched value.
  std::string member;
  for (const auto& [k, v] : parsed.items()) {
    if (&v == value) member = k;
  }
  NumberTexts sax;
  // The body parsed once already; a stream that holds more after the first value ends here.
  (void)Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  auto it = sax.texts.find(member);
  if (it == sax.texts.end()) return Fail(ErrorKind::kInvalidArgument, "unreadable number: " + member);
  auto exact = core::Decimal::Parse(it->second);
  if (!exact) return std::unexpected(std::move(exact.error()));
  return exact->String();
}

}  // namespace keelbox::api
