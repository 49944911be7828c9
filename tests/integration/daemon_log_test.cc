// The log of the real daemon: every line logged before the stop is in the file and on standard
// output when the process has ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

TEST(DaemonLogTest, EveryLineLoggedBeforeTheStopIsWrittenInOrder) {
  Sandbox sb;
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_NE(HttpExchange(sb.Port(), "GET", "/v1/ping?n=" + std::to_string(i)), "") << i;
  }
  // The stop comes right after the last answer, while its lines may still wait to be written.
  ASSERT_EQ(sb.Stop(SIGTERM), 0);

  const std::string file = ReadFile(sb.Path("/var/log/keelbox/keelbox.log"));
  const std::string out = sb.Stdout();
  for (const auto& [name, text] : {std::pair{"log file", file}, std::pair{"standard output", out}}) {
    size_t at = 0;
    for (int i = 0; i < kRequests; ++i) {
      const std::string line = "req_uri:/v1/ping?n=" + std::to_string(i) + ",";
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << name << ": " << line;
      at = found;
    }
    for (const char* line : {"Received signal: terminated. Initiating graceful shutdown...",
                             "Keelbox stopped gracefully.", "Main thread exiting."}) {
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << name << ": " << line;
      at = found;
    }
  }
  // The access lines share standard output with the JSON lines.
  EXPECT_NE(out.find(" | 127.0.0.1 | GET /v1/ping?n=" + std::to_string(kRequests - 1) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace keelbox::testing
