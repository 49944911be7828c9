/*
 * Sends HTTP requests through one libcurl handle and collects each answer in a Reply. Call sets
 * the options afresh, OnBody and OnHeader fill the reply while curl_easy_perform runs, and the
 * status is read once that has succeeded. The handle lives as long as the Client, which lets
 * connections be reused between calls.
 */
#include "fakes/test_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace keelbox::fakes {

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * n);
  // libcurl aborts the transfer when the returned count differs from what it passed in.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  // A status line such as HTTP/1.1 200 OK and the blank last line have no colon and are skipped.
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.pop_back();
    }
    // A header that is repeated keeps its last value.
    static_cast<Reply*>(user)->headers[name] = value;
  }
  return size * n;
}

}  // namespace

Client::Client(std::string base_url) : base_(std::move(base_url)), curl_(curl_easy_init()) {}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply Client::Call(const std::string& method, const std::string& path,
                   const std::vector<std::string>& headers, const std::string& body) {
  CURL* c = static_cast<CURL*>(curl_);
  Reply reply;
  // Clears the options of the previous call, such as its body, but keeps the open connections.
  curl_easy_reset(c);
  const std::string url = base_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!body.empty()) {
    // libcurl keeps only the pointer, so body must stay alive until the transfer is done. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Expect:");  // send bodies at once
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  reply.curl_code = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (reply.curl_code == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    // No new connection was needed for this transfer, so an open one was used.
    reply.reused_connection = connects == 0;
  }
  return reply;
}

}  // namespace keelbox::fakes
