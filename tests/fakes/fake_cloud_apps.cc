// The demo app package served by the fake cloud: a plain tar archive (tar -x recognises it
// whatever the file is called) holding the four scripts of an app "hello".
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_cloud.h"

namespace keelbox::fakes {
namespace {

constexpr const char* kDemoPackagePath = "/apps/hello.tar.bz2";

// The scripts run in the app's directory; "status" tells what they did last. Like the stub
// tools they take $KEELBOX_STUB_DELAY seconds when it is set.
const std::vector<std::pair<std::string, std::string>>& DemoScripts() {
  static const std::string kDelay =
      "[ -n \"${KEELBOX_STUB_DELAY:-}\" ] && sleep \"$KEELBOX_STUB_DELAY\"\n";
  static const std::vector<std::pair<std::string, std::string>> scripts = {
      {"install.sh",
       "#!/bin/bash\n" + kDelay + "echo installed > status\necho \"hello installed\"\n"},
      {"startup.sh",
       "#!/bin/bash\n" + kDelay + "echo running > status\necho \"hello is running\"\n"},
      {"shutdown.sh", "#!/bin/bash\n" + kDelay + "echo stopped > status\necho \"hello stopped\"\n"},
      {"uninstall.sh",
       "#!/bin/bash\n" + kDelay + "echo uninstalled > status\necho \"hello uninstalled\"\n"},
  };
  return scripts;
}

void Octal(char* field, size_t width, size_t value) {
  std::snprintf(field, width, "%0*zo", static_cast<int>(width - 1), value);
}

// One ustar member: a 512-byte header, then the data padded to 512 bytes.
void AppendMember(std::string& out, const std::string& name, const std::string& data) {
  char header[512] = {};
  std::memcpy(header, name.data(), std::min<size_t>(name.size(), 99));
  Octal(header + 100, 8, 0755);
  Octal(header + 108, 8, 0);
  Octal(header + 116, 8, 0);
  Octal(header + 124, 12, data.size());
  Octal(header + 136, 12, 1700000000);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  std::memset(header + 148, ' ', 8);
  size_t sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06zo", sum);
  header[155] = ' ';
  out.append(header, sizeof header);
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
}

const std::string& DemoArchive() {
  static const std::string archive = [] {
    std::string out;
    for (const auto& [name, text] : DemoScripts()) AppendMember(out, name, text);
    out.append(1024, '\0');
    return out;
  }();
  return archive;
}

}  // namespace

std::optional<HttpFakeServer::Reply> DemoAppPackage(const HttpFakeServer::Request& req) {
  if (req.Path() != kDemoPackagePath || (req.method != "GET" && req.method != "HEAD")) {
    return std::nullopt;
  }
  HttpFakeServer::Reply reply;
  reply.headers = {{"Content-Type", "application/x-tar"}};
  if (req.method == "GET") reply.body = DemoArchive();
  return reply;
}

}  // namespace keelbox::fakes
