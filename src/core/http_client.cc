/*
 * Performs HTTP exchanges through libcurl easy handles, which are pooled so that later requests
 * can reuse open connections. Do borrows a handle, sets its options anew, runs one transfer per
 * redirect hop and gives the handle back when it returns. During a transfer libcurl calls the
 * callbacks, which fill the Exchange on Do's stack. A mutex guards only the list of idle handles;
 * a borrowed handle belongs to a single call. Transport failures become kUnavailable, while any
 * answer with a status, 404 or 500 included, counts as success.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/files.h"

namespace keelbox::core {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first, since a string_view need not end in a zero byte. When a header
    // occurs several times, the first one is returned.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

std::once_flag curl_init_once;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Trailing CR and LF go as well, because libcurl passes header lines with their line ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

// What the callbacks of one exchange fill in.
struct Exchange {
  HttpResponse response;
  size_t max_body = 0;
  // Lets Do tell a transfer stopped by OnBody from other write errors.
  bool body_too_large = false;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  // Checked before appending, so the stored body never exceeds the limit; a body of exactly
  // max_body bytes is accepted.
  if (ex->response.body.size() + n > ex->max_body) {
    ex->body_too_large = true;
    return 0;  // aborts the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim answer): keep only its headers.
    ex->response.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. Returning `n` tells libcurl
  // to carry on; any other count would abort the transfer.
  if (colon == std::string_view::npos || colon == 0) return n;
  ex->response.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                    std::string(TrimBlanks(line.substr(colon + 1))));
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

constexpr int kMaxRedirects = 10;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of an absolute URL, scheme and host in lower case and the port written
// out (the scheme's default when the URL names none); empty when the URL cannot be parsed.
std::string OriginOf(const char* url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    return {};
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::string {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
      return {};
    }
    std::string out(text);
    // curl_url_get allocates the text, and the caller has to free it with curl_free.
    curl_free(text);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = part(CURLUPART_HOST, 0);
  // Filling in the default makes an https URL without a port equal to one that names 443.
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return {};
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(scheme);
  lower(host);
  return scheme + "://" + host + ":" + port;
}

// libcurl opens its sockets without close-on-exec; each is marked as soon as it exists, before
// it connects.
int MarkSocketCloseOnExec(void*, curl_socket_t fd, curlsocktype) {
  // The error value makes libcurl give up the connection, so a socket that could not be marked is
  // not used.
  return SetCloseOnExec(fd) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

}  // namespace

// Holds the handles that no request is using. A handle taken out by Acquire is owned by the caller
// until Release, which either pools it or destroys it.
struct CurlHttpClient::Impl {
  Options options;
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its connections are the most likely to be
        // still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Runs outside the lock, and may return null, which Do reports as an error.
    return curl_easy_init();
  }

  // Options are cleared, the connection cache of the handle stays.
  void Release(CURL* h) {
    // Must come before the push: once the handle is in the list, another thread may take it. The
    // reset also drops the pointers to the finished call's buffers.
    curl_easy_reset(h);
    {
      std::lock_guard lock(mu);
      if (idle.size() < options.max_idle_handles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}

CurlHttpClient::CurlHttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  // libcurl's global setup has to come before the first handle is created; the flag is shared by
  // all clients, so it runs once per process.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = std::move(options);
}

CurlHttpClient::~CurlHttpClient() {
  // Frees only idle handles, so no Do may still be running: it would return its handle to a
  // destroyed Impl.
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

Result<HttpResponse> OfflineHttpClient::Do(const HttpRequest& request) {
  return Fail(ErrorKind::kUnavailable, request.method + " " + request.url + ": offline");
}

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  auto transport_error = [&](std::string_view what) {
    return Fail(ErrorKind::kUnavailable, method + " \"" + request.url + "\": " + std::string(what));
  };

  CURL* h = impl_->Acquire();
  if (h == nullptr) return transport_error("cannot create a transfer handle");
  // Gives the handle back on every return path below, errors included.
  struct Returner {
    Impl* impl;
    CURL* h;
    ~Returner() { impl->Release(h); }
  } returner{impl_.get(), h};

  const Options& opt = impl_->options;
  Exchange ex;
  ex.max_body = opt.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    // Append returns the head of the list, which is the old pointer unless the list was empty.
    // Without the release, reset would free the very list it is about to keep. On null the old
    // list stays owned.
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!HasHeader(request.headers, "Expect")) add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &MarkSocketCloseOnExec);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, one exchange per hop, after the origin check.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.max_idle_connection_age.count()));
  if (!opt.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file.c_str());

  // POST, PUT and PATCH count as sending a body even when it is empty, so they go out with length
  // 0.
  const bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The explicit size allows zero bytes in the body. libcurl does not copy the data, so
    // request.body has to stay unchanged until the last transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl would otherwise label every body as a form.
    if (!HasHeader(request.headers, "Content-Type")) add_header("Content-Type:");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Set after the last add_header, because appending to an empty list changes its head.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  // The request's time limit covers every hop together.
  const bool limited = request.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  // Stays empty for requests with a body, which ends the loop after one exchange: their redirect
  // answers go to the caller.
  const std::string origin = sends_body ? std::string() : OriginOf(request.url.c_str());
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // Drops what the previous hop stored; otherwise the body of a redirect answer would precede
    // the final one.
    ex.response = HttpResponse{};
    ex.body_too_large = false;
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    auto connect_limit = opt.connect_timeout;
    if (limited) {
      // At least 1 ms, because libcurl reads a timeout of 0 as no limit at all.
      const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()),
                                 std::chrono::milliseconds(1));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      connect_limit = std::min(connect_limit, left);
    }
    if (connect_limit.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      if (ex.body_too_large) {
        return transport_error("response body larger than " + std::to_string(opt.max_body_bytes) +
                               " bytes");
      }
      std::string what = curl_easy_strerror(code);
      if (errbuf[0] != '\0') what += std::string(" (") + errbuf + ")";
      return transport_error(what);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = static_cast<int>(status);

    // At most ten redirects are followed. After that the redirect answer itself is returned, not
    // an error.
    if (origin.empty() || hop == kMaxRedirects || !IsRedirect(status)) break;
    // The Location target resolved against the current URL; libcurl sets it without following.
    char* next = nullptr;
    // The request's headers are sent again on every hop, so only a target with the same scheme,
    // host and port is followed. Otherwise the caller gets the redirect answer.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr ||
        OriginOf(next) != origin) {
      break;
    }
    // Copied now, since the text belongs to the handle and does not outlast its next transfer.
    url = next;
  }
  return std::move(ex.response);
}

}  // namespace keelbox::core
