#include "http/request.h"

#include <strings.h>

#include <array>

namespace keelbox::http {

namespace {

constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "OTHER"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view MethodName(Method method) { return kMethodNames[static_cast<size_t>(method)]; }

Method MethodFromName(std::string_view name) {
  for (size_t i = 0; i + 1 < kMethodCount; ++i) {
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return Method::kOther;
}

std::string PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string QueryUnescape(std::string_view s) { return Unescape(s, true); }

StringPairs ParseQuery(std::string_view raw) {
  StringPairs out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(QueryUnescape(piece), std::string());
    } else {
      out.emplace_back(QueryUnescape(piece.substr(0, eq)), QueryUnescape(piece.substr(eq + 1)));
    }
  }
  return out;
}

Request::Request(Init init)
    : method_(init.method),
      method_name_(init.method_name.empty() ? std::string(MethodName(init.method))
                                            : std::move(init.method_name)),
      uri_(std::move(init.uri)),
      headers_(std::move(init.headers)),
      body_(std::move(init.body)),
      peer_address_(std::move(init.peer_address)),
      validator_(init.validator) {
  const size_t fragment = uri_.find('#');
  const size_t path_end = uri_.find('?');
  const size_t end = fragment == std::string::npos ? uri_.size() : fragment;
  if (path_end != std::string::npos && path_end < end) {
    path_ = PathUnescape(std::string_view(uri_).substr(0, path_end));
    query_begin_ = path_end + 1;
    query_end_ = end;
    query_ = ParseQuery(raw_query());
  } else {
    path_ = PathUnescape(std::string_view(uri_).substr(0, end));
  }
}

std::string_view Request::raw_query() const {
  if (query_begin_ == std::string::npos) return {};
  return std::string_view(uri_).substr(query_begin_, query_end_ - query_begin_);
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string_view> Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualsNoCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Request::Set(std::string_view key, int64_t value) {
  for (auto& [k, v] : context_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  context_.emplace_back(std::string(key), value);
}

void Request::Set(std::string_view key, std::string value) {
  for (auto& [k, v] : context_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  context_.emplace_back(std::string(key), std::move(value));
}

std::optional<int64_t> Request::Int(std::string_view key) const {
  for (const auto& [k, v] : context_) {
    if (k == key) {
      if (const auto* i = std::get_if<int64_t>(&v)) return *i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::Text(std::string_view key) const {
  for (const auto& [k, v] : context_) {
    if (k == key) {
      if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace keelbox::http
