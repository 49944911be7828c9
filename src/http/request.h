#pragma once

// The request as handlers see it: method, path, path and query parameters, headers, body, the
// peer address, and the context values set by the authentication checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/response.h"

namespace keelbox::http {

class Validator;

enum class Method : uint8_t { kGet, kPost, kPut, kPatch, kDelete, kHead, kOptions, kOther };
inline constexpr size_t kMethodCount = 8;

// "GET", "POST", ...; "OTHER" for kOther.
std::string_view MethodName(Method method);
// The method of an upper-case name; kOther for anything else.
Method MethodFromName(std::string_view name);

// Context keys set by the authentication checks.
inline constexpr std::string_view kCtxUserId = "userId";             // integer
inline constexpr std::string_view kCtxUserName = "userName";         // text
inline constexpr std::string_view kCtxEmail = "email";               // text
inline constexpr std::string_view kCtxUuid = "uuid";                 // text
inline constexpr std::string_view kCtxVrelAccount = "vrel_account";  // text
inline constexpr std::string_view kCtxDeviceId = "device_id";        // text

class Request {
 public:
  struct Init {
    Method method = Method::kGet;
    std::string method_name{};  // as received; MethodName(method) when empty
    std::string uri{};          // request target as received: path and query
    StringPairs headers{};      // in arrival order, names as sent
    std::string body{};
    std::string peer_address{};  // the connection's peer, "127.0.0.1" or "fe80::1"
    const Validator* validator = nullptr;
  };

  explicit Request(Init init);

  Method method() const { return method_; }
  const std::string& method_name() const { return method_name_; }
  // The request target as received (path and query), for logs.
  const std::string& uri() const { return uri_; }
  // The path, percent-decoded; routing uses it.
  const std::string& path() const { return path_; }
  // The raw query text after "?", without the fragment.
  std::string_view raw_query() const;

  // Path parameters (":id"), decoded. Empty text when the route has no such parameter.
  std::string_view Param(std::string_view name) const;
  const StringPairs& params() const { return params_; }
  void SetParams(StringPairs params) { params_ = std::move(params); }

  // Query parameters in order, decoded ("+" is a blank). Query(key) is the first value of
  // the key, nullopt when the key is absent.
  const StringPairs& query() const { return query_; }
  std::optional<std::string_view> Query(std::string_view key) const;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
  const StringPairs& headers() const { return headers_; }

  const std::string& body() const { return body_; }
  const std::string& peer_address() const { return peer_address_; }

  // The named rules for request binding (http/bind.h); null outside a server.
  const Validator* validator() const { return validator_; }

  // Context values. Setting a key again replaces its value.
  void Set(std::string_view key, int64_t value);
  void Set(std::string_view key, std::string value);
  std::optional<int64_t> Int(std::string_view key) const;
  std::optional<std::string_view> Text(std::string_view key) const;

  // Shorthands for the context keys above: 0 or "" when unset.
  int64_t UserId() const { return Int(kCtxUserId).value_or(0); }
  std::string_view UserName() const { return Text(kCtxUserName).value_or(""); }
  std::string_view Email() const { return Text(kCtxEmail).value_or(""); }
  std::string_view Uuid() const { return Text(kCtxUuid).value_or(""); }
  std::string_view VrelAccount() const { return Text(kCtxVrelAccount).value_or(""); }
  std::string_view DeviceId() const { return Text(kCtxDeviceId).value_or(""); }

 private:
  using Value = std::variant<int64_t, std::string>;

  Method method_;
  std::string method_name_;
  std::string uri_;
  std::string path_;
  size_t query_begin_ = std::string::npos;  // index of the query text in uri_
  size_t query_end_ = std::string::npos;
  StringPairs params_;
  StringPairs query_;
  StringPairs headers_;
  std::string body_;
  std::string peer_address_;
  const Validator* validator_;
  std::vector<std::pair<std::string, Value>> context_;
};

// Percent-decoding of a path ("%2F" -> "/"; "+" stays) or of a query part ("+" -> " ").
// Malformed escapes are kept as they are.
std::string PathUnescape(std::string_view s);
std::string QueryUnescape(std::string_view s);
// Splits "a=1&b=2" into decoded pairs; pieces without "=" get an empty value.
StringPairs ParseQuery(std::string_view raw);

}  // namespace keelbox::http
