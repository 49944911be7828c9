// The storage daemon's JSON configuration: its text through every edit the daemon makes
// (daemon_conf::EditMpdConf, EditMinerSizes, EditWireguard, EditShareKey, EditMpdApps,
// ReplaceMpdApps) and the apps reader (MpdAppsOf). An edit that succeeds writes JSON that
// reads again, keeps what it set, and gives the same text when made a second time.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon_conf/mpd_json.h"
#include "fuzz_support.h"

namespace keelbox::fuzz {
namespace {

using daemon_conf::EditResult;
using nlohmann::json;

// Built on the first call and then shared by all inputs of the process. The edits get it by const
// reference, so the first and the second run of an edit start from equal entries, which the
// comparison in CheckEdit relies on.
const daemon_conf::MpdOwnedEntries& Entries() {
  static const daemon_conf::MpdOwnedEntries entries = [] {
    daemon_conf::MpdOwnedEntries e;
    e.owner = {"owner-id", "owner-key", ""};
    e.share = {"share-id", "share-key", "/root/.keystore/0xabc.json"};
    e.share1 = {"share1-id", "share1-key", ""};
    e.mount_path = "/data/mpd/vfs";
    e.db_path = "/data/mpd/db";
    // 107374182400 is 100 GiB (100 * 2^30), too large for 32 bits. The EditMpdConf check expects
    // exactly this number at /miners/0/size, so the two must change together.
    e.miners = {{"miner1", "s3", "mybucket", "127.0.0.1:9000", 107374182400, "ak", "sk", true}};
    e.trusted = {{"peer-1", "10.0.0.1:4001"}};
    e.server.repo_path = "/data/mpd";
    e.server.api_addr = "0.0.0.0:5001";
    e.server.device_type = "crest";
    e.ipfs = {"/data/ipfs", "1TB"};
    e.clouds = {"cloud-a", "cloud-b"};
    return e;
  }();
  return entries;
}

// The names differ from each other, so one entry of a result cannot stand in for two of these in
// the checks of the app edits.
const std::vector<daemon_conf::MpdAppEntry>& Apps() {
  static const std::vector<daemon_conf::MpdAppEntry> apps = {
      {"aria2", "127.0.0.1:6800", "", "", "session"},
      {"qbittorrent", "127.0.0.1:8085", "admin", "secret", ""},
      {"smbt", "127.0.0.1:445", "", "", ""},
  };
  return apps;
}

// The value at a JSON pointer ("/auth/owner/id"); null when there is none.
json At(const json& tree, const char* pointer) {
  // at() throws for a missing key, an index past the end, or a step into a plain value. Null
  // compares unequal to the strings and numbers expected below, so a lost setting fails its check
  // instead of ending in an exception.
  try {
    return tree.at(json::json_pointer(pointer));
  } catch (const json::exception&) {
    return nullptr;
  }
}

// An edit that succeeded wrote a JSON object that holds what it set (`kept`), and the same edit
// of its own output gives that output again.
template <class Edit, class Kept>
void CheckEdit(std::string_view name, const EditResult<std::string>& out, Edit edit, Kept kept) {
  // An edit may refuse arbitrary input. Only a successful one has promises to keep.
  if (!out) return;
  const std::string what = std::string(name) + ": ";
  // With exceptions off, unreadable text gives a discarded value, for which is_object() is false.
  // The next check thus covers broken JSON as well as an array or a plain value.
  const json tree = json::parse(*out, nullptr, false);
  KEELBOX_FUZZ_CHECK(tree.is_object(), what + "the edit wrote something that is not an object",
                     *out);
  KEELBOX_FUZZ_CHECK(kept(tree), what + "the edit lost what it set", *out);
  auto again = edit(*out);
  // error() may be read only when there is no value, hence the conditional.
  KEELBOX_FUZZ_CHECK(again.has_value(), what + "the edit refuses its own output", *out,
                     again ? "" : again.error().message);
  // The texts are compared, not the trees, so a change in key order or spacing on the second run
  // fails too.
  KEELBOX_FUZZ_CHECK(*again == *out, what + "the edit of its own output differs", *out, *again);
}

void FuzzOne(std::string_view text) {
  const daemon_conf::MpdIpfs ipfs{"/data/ipfs", "2TB"};
  daemon_conf::WireguardConfig wireguard;
  wireguard.enable = true;
  wireguard.port = 51820;
  wireguard.known_peers = {{"peer", "10.100.100.100:4789", "pub", {"10.0.0.0/24"}}};

  auto conf = [](std::string_view t) { return daemon_conf::EditMpdConf(t, Entries()); };
  // The callable is used twice: here on the raw input, and inside CheckEdit on the result. Each
  // edit below starts from `text` again, not from the output of the one before it.
  CheckEdit("EditMpdConf", conf(text), conf, [](const json& t) {
    return At(t, "/auth/owner/id") == "owner-id" && At(t, "/fs/mountPath") == "/data/mpd/vfs" &&
           At(t, "/miners/0/size") == 107374182400;
  });

  // The sizes are 5 GiB and 10 GiB, both beyond 32 bits. `ipfs` is captured by reference, which
  // holds because CheckEdit makes its second call before it returns.
  auto sizes = [&](std::string_view t) {
    return daemon_conf::EditMinerSizes(t, 5368709120, 10737418240, "mybucket", ipfs);
  };
  CheckEdit("EditMinerSizes", sizes(text), sizes,
            [](const json& t) { return At(t, "/ipfs/storageMax") == "2TB"; });

  auto wg = [&](std::string_view t) { return daemon_conf::EditWireguard(t, wireguard); };
  CheckEdit("EditWireguard", wg(text), wg,
            [](const json& t) { return At(t, "/wireguard/port") == 51820; });

  auto share = [](std::string_view t) { return daemon_conf::EditShareKey(t, "pub", "/k.json"); };
  CheckEdit("EditShareKey", share(text), share,
            [](const json& t) { return At(t, "/auth/share/keyPath") == "/k.json"; });

  auto apps = [](std::string_view t) { return daemon_conf::EditMpdApps(t, Apps()); };
  // The tree is read back through MpdAppsOf, so the reader is tested against the writer. Each
  // entry of Apps() must be there by name and address; further entries from the input are allowed.
  CheckEdit("EditMpdApps", apps(text), apps, [](const json& t) {
    auto back = daemon_conf::MpdAppsOf(t.dump());
    if (!back) return false;
    for (const auto& want : Apps()) {
      bool found = false;
      for (const auto& got : *back) found = found || (got.app_name == want.app_name &&
                                                      got.addr == want.addr);
      if (!found) return false;
    }
    return true;
  });

  auto replace = [](std::string_view t) { return daemon_conf::ReplaceMpdApps(t, Apps()); };
  // Here the count must match exactly: one app left over from the input would give 4 instead of 3.
  // A missing "/apps" is null, whose size is 0, and fails as well.
  CheckEdit("ReplaceMpdApps", replace(text), replace,
            [](const json& t) { return At(t, "/apps").size() == Apps().size(); });

  (void)daemon_conf::MpdAppsOf(text);
}

}  // namespace
}  // namespace keelbox::fuzz

// libFuzzer calls this many times in one process, so the static fixtures outlive a single input.
// It expects 0 from a normal run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
