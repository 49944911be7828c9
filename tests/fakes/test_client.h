#pragma once

// A small HTTP client for the server tests, on libcurl. One Client keeps its connection between
// calls (keep-alive), like the companion app and wrk do.

#include <map>
#include <string>
#include <vector>

namespace keelbox::fakes {

struct Reply {
  int curl_code = 0;  // CURLE_OK (0) when an answer came
  long status = 0;    // HTTP status; 0 without an answer
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool reused_connection = false;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(std::string base_url);  // "http://127.0.0.1:1234"
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `headers` as "Name: value"; a body is sent as it is (with Content-Length unless a
  // "Transfer-Encoding: chunked" header is given).
  Reply Call(const std::string& method, const std::string& path,
             const std::vector<std::string>& headers = {}, const std::string& body = {});
  Reply Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Call("GET", path, headers);
  }

 private:
  std::string base_;
  void* curl_;
};

}  // namespace keelbox::fakes
