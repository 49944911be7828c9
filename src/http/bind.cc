/*
 * Turns rule strings into FieldRule lists and applies them to a field, and supplies the JSON
 * helpers that Binding in bind.h builds on. Binding::Field calls ParseRules once per field and
 * keeps the result. On a bind, ParseJsonBody decodes the body, FindKey picks the value for each
 * field, and CheckRules then judges a FieldView of the bound member. Nothing here keeps state
 * between calls, and failures come back as kInvalidArgument errors.
 */
#include "http/bind.h"

#include <strings.h>

#include <charconv>

#include "core/json_parse.h"

namespace keelbox::http {

namespace {

// Used only when a rule ran and the field failed it; rules that cannot run get their own messages
// in CheckRules.
Error RuleError(std::string_view record, std::string_view key, std::string_view tag) {
  return Error(ErrorKind::kInvalidArgument,
               "Key: '" + std::string(record) + "." + std::string(key) +
                   "' Error:Field validation for '" + std::string(key) + "' failed on the '" +
                   std::string(tag) + "' tag");
}

// The size that min, max and len compare; nullopt when the field has none.
std::optional<double> Measure(const FieldView& f) {
  // Text "abc" measures 3 and the number 7 measures 7. An unset optional arrives as kOther, so it
  // has no size either.
  switch (f.kind) {
    case FieldView::Kind::kText:
    case FieldView::Kind::kList:
      return static_cast<double>(f.count);
    case FieldView::Kind::kNumber:
      return f.number;
    case FieldView::Kind::kFlag:
    case FieldView::Kind::kOther:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Rules keep their written order, which CheckRules depends on. Empty pieces are skipped, so
// "required,,min=3" gives two rules.
Result<std::vector<FieldRule>> ParseRules(std::string_view rules) {
  std::vector<FieldRule> out;
  while (!rules.empty()) {
    const size_t comma = rules.find(',');
    std::string_view piece = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece.empty()) continue;

    FieldRule rule;
    const size_t eq = piece.find('=');
    rule.name = std::string(piece.substr(0, eq));
    if (rule.name == "min" || rule.name == "max" || rule.name == "len") {
      rule.kind = rule.name == "min"   ? FieldRule::Kind::kMin
                  : rule.name == "max" ? FieldRule::Kind::kMax
                                       : FieldRule::Kind::kLen;
      const std::string_view n = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), rule.n);
      // The whole value must be consumed: "3x" and "3.5" stop early at end, and a number too large
      // for int64_t sets ec.
      if (n.empty() || ec != std::errc() || end != n.data() + n.size()) {
        return std::unexpected(Error(ErrorKind::kInvalidArgument,
                                     "rule \"" + std::string(piece) + "\" needs a whole number"));
      }
    } else if (eq != std::string_view::npos) {
      // Only min, max and len take a value, so "required=1" and a named rule with "=" both end
      // here.
      return std::unexpected(
          Error(ErrorKind::kInvalidArgument, "rule \"" + std::string(piece) + "\" takes no value"));
    } else if (rule.name == "required") {
      rule.kind = FieldRule::Kind::kRequired;
    } else if (rule.name == "omitempty") {
      rule.kind = FieldRule::Kind::kOmitEmpty;
    } else {
      // The name is not looked up yet; an unknown one surfaces in CheckRules, where the Validator
      // is at hand.
      rule.kind = FieldRule::Kind::kNamed;
    }
    out.push_back(std::move(rule));
  }
  return out;
}

Status CheckRules(std::string_view record, std::string_view key,
                  const std::vector<FieldRule>& rules, const FieldView& field,
                  const Validator* validator) {
  // The first failure ends the check. With "required,min=3,max=10" the text "ab" passes required,
  // fails 2 >= 3, and the error names 'min'.
  for (const FieldRule& rule : rules) {
    bool ok = true;
    switch (rule.kind) {
      case FieldRule::Kind::kOmitEmpty:
        // Skips only the rules after it, so omitempty must stand before min, max or len for an
        // unset optional to be accepted.
        if (field.empty) return {};
        break;
      case FieldRule::Kind::kRequired:
        ok = !field.empty;
        break;
      case FieldRule::Kind::kMin:
      case FieldRule::Kind::kMax:
      case FieldRule::Kind::kLen: {
        const auto size = Measure(field);
        if (!size) {
          return std::unexpected(
              Error(ErrorKind::kInvalidArgument, "rule '" + rule.name + "' cannot apply to " +
                                                     std::string(record) + "." + std::string(key)));
        }
        const auto n = static_cast<double>(rule.n);
        // Bounds are inclusive: min=3 accepts 3.
        ok = rule.kind == FieldRule::Kind::kMin   ? *size >= n
             : rule.kind == FieldRule::Kind::kMax ? *size <= n
                                                  : *size == n;
        break;
      }
      case FieldRule::Kind::kNamed: {
        const RuleFn* fn = validator ? validator->Find(rule.name) : nullptr;
        if (fn == nullptr) {
          return std::unexpected(
              Error(ErrorKind::kInvalidArgument, "unknown rule '" + rule.name + "' on " +
                                                     std::string(record) + "." + std::string(key)));
        }
        // Named rules see only the text, which ViewOf leaves empty for lists.
        ok = (*fn)(field.text);
        break;
      }
    }
    if (!ok) return std::unexpected(RuleError(record, key, rule.name));
  }
  return {};
}

// The pointer refers into obj and is valid only as long as that value is.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Among several keys differing only in case, the first in the object's sorted order wins: "NAME"
  // before "Name".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Equal sizes are required first, since the comparison covers k.size() characters and a
    // shorter key would otherwise match as a prefix.
    if (k.size() == key.size() && ::strncasecmp(k.data(), key.data(), k.size()) == 0) {
      return &*it;
    }
  }
  return nullptr;
}

Result<nlohmann::json> ParseJsonBody(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r')) {
    ++start;
  }
  if (start == body.size()) return std::unexpected(Error(ErrorKind::kInvalidArgument, "EOF"));
  // Depth is checked on the raw text, before a nested value is built.
  if (!core::JsonDepthWithin(body)) {
    return std::unexpected(Error(ErrorKind::kInvalidArgument, std::string(core::kJsonTooDeep)));
  }
  try {
    // A stream read stops after the first value, as a streaming decoder does.
    std::istringstream in{std::string(body)};
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    // Malformed JSON throws in the library; callers get it as an error result.
    return std::unexpected(Error(ErrorKind::kInvalidArgument, e.what()));
  }
}

namespace bind_detail {

// Mixed spellings such as "tRUE" are refused, and out is then left unchanged.
bool ParseFlagText(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace bind_detail

}  // namespace keelbox::http
