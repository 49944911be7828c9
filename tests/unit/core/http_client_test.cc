/*
 * Runs CurlHttpClient against real servers on the loopback address, so that what travels over the
 * connection is checked as well as what the caller gets back. Each test gives a fake server a
 * handler that builds the reply, sends requests with Do and then compares the response with the
 * requests the server recorded. The tests cover plain exchanges, reuse of connections, the
 * redirect rules and failures. An HTTP status such as 404 or 302 is a successful result; only a
 * transport failure or an oversized body gives an error.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_fake_server.h"

namespace keelbox::core {
namespace {

using fakes::HttpFakeServer;
using namespace std::chrono_literals;

TEST(CurlHttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpFakeServer server([](const HttpFakeServer::Request& r) {
    HttpFakeServer::Reply reply;
    reply.status = r.Path() == "/missing" ? 404 : 201;
    // The reply repeats the method, target and body, so the client's response alone shows whether
    // the request arrived whole. The target includes the query, which Path() leaves out when
    // choosing the status.
    reply.body = r.method + " " + r.target + " " + r.body;
    reply.headers = {{"X-Answer", "yes"}, {"Content-Type", "text/plain"}};
    return reply;
  });
  CurlHttpClient client;

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    HttpHeaders headers;
    int want_status;
  } cases[] = {
      {"GET", "/info?a=1&b=two", "", {{"X-Token", "t1"}}, 201},
      {"POST", "/submit", R"({"k":"v"})", {{"Content-Type", "application/json"}}, 201},
      {"PUT", "/item/7", "", {}, 201},
      {"DELETE", "/item/7", "", {}, 201},
      {"GET", "/missing", "", {}, 404},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server.url() + c.target;
    req.body = c.body;
    req.headers = c.headers;
    req.timeout = 5s;
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.has_value()) << c.method << " " << resp.error().message;
    EXPECT_EQ(resp->status, c.want_status) << c.target;
    EXPECT_EQ(resp->body, c.method + " " + c.target + " " + c.body);
    // The server sent X-Answer, so this lookup also shows that header names are compared without
    // regard to case.
    EXPECT_EQ(resp->Header("x-answer"), "yes");

    // Do has returned and nothing else is sending, so the last recorded request is the one from
    // this case.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.Header(name), value);
    // No form label on bodies the caller did not label, no 100-continue round trip.
    if (c.headers.empty()) {
      EXPECT_FALSE(seen.Header("Content-Type").has_value()) << c.method;
    }
    EXPECT_FALSE(seen.Header("Expect").has_value());
  }
}

TEST(CurlHttpClientTest, ReusesConnectionsAcrossCallsAndThreads) {
  HttpFakeServer server(
      [](const HttpFakeServer::Request& r) { return HttpFakeServer::Reply{.body = r.target}; });
  CurlHttpClient client;
  // The calls run one after another, so each finds the connection of the previous one idle, and a
  // single connection must serve all five.
  for (int i = 0; i < 5; ++i) {
    auto resp = client.Do({.url = server.url() + "/seq/" + std::to_string(i), .timeout = 5s});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
  }
  EXPECT_EQ(server.connections(), 1);

  constexpr int kThreads = 6;
  constexpr int kCalls = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The other captures are references, which stay valid because the threads are joined before
    // the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.Do({.url = server.url() + target, .timeout = 5s});
        // The body must equal this call's own target, so an answer mixed up between threads is not
        // counted and the sum falls short of 6 * 25 = 150.
        if (resp && resp->status == 200 && resp->body == target) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // Pooled handles keep their connections: far fewer connections than calls.
  EXPECT_LE(server.connections(), 1 + kThreads);
}

TEST(CurlHttpClientTest, FollowsRedirectsAndKeepsTheFinalHeaders) {
  HttpFakeServer server([](const HttpFakeServer::Request& r) {
    if (r.Path() == "/old") {
      return HttpFakeServer::Reply{.status = 302,
                                   .headers = {{"Location", "/new"}, {"X-Hop", "1"}}};
    }
    return HttpFakeServer::Reply{.body = "moved here", .headers = {{"X-Final", "1"}}};
  });
  CurlHttpClient client;
  auto resp = client.Do({.url = server.url() + "/old", .timeout = 5s});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "moved here");
  EXPECT_TRUE(resp->Header("X-Final").has_value());
  // X-Hop came with the 302 answer. Headers gathered on the way must be dropped when the next
  // answer starts, or the caller would see a mixture.
  EXPECT_FALSE(resp->Header("X-Hop").has_value());
}

// Whatever sends a body (and the tokens and signatures that come with it) goes to the URL the
// caller named only; bodiless requests follow redirects within the same scheme, host and port.
TEST(CurlHttpClientTest, FollowsRedirectsOnlyWithoutABodyAndOnTheSameOrigin) {
  // A second server on its own port is a different origin. Its handler would answer normally, so
  // its request count at the end shows whether a redirect ever led there.
  HttpFakeServer other(
      [](const HttpFakeServer::Request&) { return HttpFakeServer::Reply{.body = "other origin"}; });
  const std::string other_url = other.url();
  // The handler needs the server's own port, which is known only once the server exists. It
  // therefore reads this variable by reference, and the variable is set before the first request.
  int self_port = 0;
  HttpFakeServer server([&](const HttpFakeServer::Request& r) {
    const std::string self = "127.0.0.1:" + std::to_string(self_port);
    const std::string path = r.Path();
    auto redirect = [](int status, std::string location) {
      return HttpFakeServer::Reply{.status = status,
                                   .headers = {{"Location", std::move(location)}}};
    };
    if (path == "/other-307") return redirect(307, other_url + "/landing");
    if (path == "/other-302") return redirect(302, other_url + "/landing");
    if (path == "/same-307") return redirect(307, "/landing");
    if (path == "/same-absolute") return redirect(301, "http://" + self + "/landing");
    if (path == "/other-scheme") return redirect(302, "https://" + self + "/landing");
    if (path == "/loop") return redirect(302, "/loop");
    return HttpFakeServer::Reply{.body = r.method + " landed"};
  });
  self_port = server.port();
  CurlHttpClient client;

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int want_status;
    std::string want_body;
    // Counts the hops: 1 means the redirect was not followed, 2 means the redirect and then the
    // landing page. The loop gives 11, the first request and ten redirects.
    size_t want_requests;  // reaching the first server
  } cases[] = {
      {"POST", "/other-307", R"({"token":"t"})", 307, "", 1},
      {"PUT", "/other-307", R"({"token":"t"})", 307, "", 1},
      {"GET", "/other-302", "", 302, "", 1},
      {"GET", "/other-scheme", "", 302, "", 1},
      {"POST", "/same-307", R"({"token":"t"})", 307, "", 1},
      {"GET", "/same-307", "", 200, "GET landed", 2},
      {"GET", "/same-absolute", "", 200, "GET landed", 2},
      {"DELETE", "/same-307", "", 200, "DELETE landed", 2},
      // At most 10 redirects; then the redirect answer itself.
      {"GET", "/loop", "", 302, "", 11},
  };
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.target;
    // The server is shared by all the cases, so each one measures the growth of the count and not
    // the total.
    const size_t before = server.request_count();
    HttpRequest req{.method = c.method,
                    .url = server.url() + c.target,
                    .headers = {{"Authorization", "Bearer secret"}, {"signature", "s1"}},
                    .body = c.body,
                    .timeout = 5s};
    auto resp = client.Do(req);
    // A redirect that is not followed is no error: the caller receives the 3xx answer itself, with
    // its empty body.
    ASSERT_TRUE(resp.has_value()) << name << ": " << resp.error().message;
    EXPECT_EQ(resp->status, c.want_status) << name;
    EXPECT_EQ(resp->body, c.want_body) << name;
    // Only the redirect answers carry a Location, so its presence shows which answer was handed
    // back.
    EXPECT_EQ(resp->Header("Location").has_value(), c.want_status != 200) << name;
    EXPECT_EQ(server.request_count() - before, c.want_requests) << name;
    // Every hop carried the caller's method and headers.
    const auto seen = server.requests().back();
    // The last recorded request is the final hop, so a DELETE that was redirected must still
    // arrive as a DELETE.
    EXPECT_EQ(seen.method, c.method) << name;
    EXPECT_EQ(seen.Header("Authorization"), "Bearer secret") << name;
  }
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(CurlHttpClientTest, TransportFailuresAreUnavailableErrors) {
  // The delay is longer than both the 200 ms limit of the request and the 2500 ms bound checked
  // below, so the test passes only if the client gives up by itself.
  HttpFakeServer slow([](const HttpFakeServer::Request&) {
    return HttpFakeServer::Reply{.body = "late", .delay = 3s};
  });
  HttpFakeServer big([](const HttpFakeServer::Request&) {
    return HttpFakeServer::Reply{.body = std::string(4096, 'x')};
  });
  CurlHttpClient client;
  // Only this client has the small limit. The 4096 byte body is refused here but is accepted by
  // the other client at the end.
  CurlHttpClient small_client(CurlHttpClient::Options{.max_body_bytes = 1024});
  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::UnusedLoopbackPort());

  struct Case {
    const char* name;
    HttpClient* client;
    std::string url;
    std::chrono::milliseconds timeout;
    const char* want;
  } cases[] = {
      {"time limit", &client, slow.url() + "/x", 200ms, "Timeout was reached"},
      {"refused", &client, refused + "/x", 2000ms, "Couldn't connect to server"},
      {"body too large", &small_client, big.url() + "/x", 2000ms,
       "response body larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto resp = c.client->Do({.url = c.url, .timeout = c.timeout});
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_EQ(resp.error().kind, ErrorKind::kUnavailable) << c.name;
    // No method was set in the request, so the message also shows that GET is the default.
    EXPECT_TRUE(resp.error().message.starts_with("GET \"" + c.url + "\": "))
        << resp.error().message;
    EXPECT_NE(resp.error().message.find(c.want), std::string::npos) << resp.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.name;
  }
  // A handle that failed goes back to the pool in a usable state.
  auto again = client.Do({.url = big.url() + "/y", .timeout = 5s});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // This client has just been through the time limit and the refused connection; a whole body
  // shows that neither left its settings or partial data behind.
  EXPECT_EQ(again->body.size(), 4096u);
}

}  // namespace
}  // namespace keelbox::core
