/*
 * Turns the storage daemon's JSON text into edited JSON text, with no file access or locking of
 * its own. An edit parses the text into a tree, replaces certain members, and encodes the whole
 * tree again, so members it does not name survive. Numbers read from the text become doubles,
 * while sizes and ports added by an edit stay integers; the encoder handles both. Failures come
 * back as an EditError whose stage tells parsing, structure and encoding apart, and no partial
 * text is returned. nlohmann::json keeps object keys sorted, so the output does not preserve the
 * input's key order.
 */
#include "daemon_conf/mpd_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/format.h"

namespace keelbox::daemon_conf {
namespace {

using Json = nlohmann::json;
using Type = Json::value_t;

std::unexpected<EditError> EditFail(EditStage stage, std::string message) {
  return std::unexpected(EditError{stage, std::move(message)});
}

// ---- decoding ----

// Numbers of the file become floating values, whatever their form in the text.
void NumbersToFloat(Json& v) {
  // Containers are walked by reference, so the tree is changed in place.
  switch (v.type()) {
    case Type::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case Type::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case Type::object:
    case Type::array:
      for (auto& child : v) NumbersToFloat(child);
      break;
    default:
      break;
  }
}

// nlohmann reads the number "-0" as the integer 0: the sign is gone before NumbersToFloat sees
// it, and a file that says "-0" (as the encoder writes a negative zero) would say "0" after the
// next edit. Each such number is given to the parser as "-0.0", a floating negative zero. Texts
// are skipped with their escapes; anything that is not JSON is left for the parser to refuse.
std::string NegativeZerosAsFloats(std::string_view text) {
  std::string out;
  bool in_text = false;
  bool escaped = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      // The character after a backslash is skipped unseen; without that, the quote in \" would end
      // the text early and its remainder would be scanned as JSON.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
      continue;
    }
    if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
    const char next = i + 2 < text.size() ? text[i + 2] : ' ';
    // A dot or exponent already makes the number floating. A further digit, as in "-01", is not
    // valid JSON and is left for the parser to refuse.
    if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
    // Copies everything since the last replacement, up to and including "-0", and then adds the
    // fraction. {"a":-0} becomes {"a":-0.0}.
    out.append(text, copied, i + 2 - copied);
    out += ".0";
    copied = i + 2;
  }
  // A replacement sets `copied` to at least 2, so 0 means there was none.
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

// The shared entry point of the edits. Parser exceptions are turned into an EditError here; the
// code after Parse has no try block and has to check types before using throwing accessors.
EditResult<Json> Parse(std::string_view text) {
  Json tree;
  try {
    tree = Json::parse(NegativeZerosAsFloats(text));
  } catch (const Json::exception& e) {
    return EditFail(EditStage::kParse, e.what());
  }
  // The edits index the root by key, which nlohmann::json refuses with an exception for arrays and
  // scalars.
  if (!tree.is_object()) {
    return EditFail(EditStage::kParse, std::string("the configuration is a JSON ") +
                                           tree.type_name() + ", not an object");
  }
  // Runs before an edit adds its own values, which is why those keep their integer type.
  NumbersToFloat(tree);
  return tree;
}

// The member `key` of `parent` when it is an object; nullptr otherwise.
Json* ObjectMember(Json& parent, const char* key) {
  // A member of the wrong type is treated like an absent one, so callers report both as a missing
  // section. The pointer refers into the tree and must not outlive it.
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

std::unexpected<EditError> MissingSection(const char* name) {
  return EditFail(EditStage::kStructure,
                  std::string("invalid JSON structure: missing '") + name + "' section");
}

// ---- encoding ----

bool AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Utf8Length returning 0 means no valid sequence starts here, and the whole encoding fails
      // rather than write broken text. Valid sequences are copied as they are, not escaped.
      const size_t n = core::Utf8Length(s, i);
      if (n == 0) return false;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == '"' || c == '\\') {
      core::AppendJsonEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return true;
}

// The shortest text that reads back as `d`: plain decimal digits for magnitudes from 1e-6 up
// to 1e21 (no fraction when whole), exponent form outside ("1e+21", "1e-7").
bool AppendFloat(std::string& out, double d, std::string& error) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(d)) {
    error = std::string("json: unsupported value: ") +
            (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return false;
  }
  // Zero is below the 1e-6 limit and would otherwise come out in exponent form. Testing the sign
  // bit is what keeps "-0", since -0.0 == 0 holds.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back exactly. The
  // longest double in this form takes 24 characters, so the buffer suffices.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+06"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e);
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading "+"; a "-" is understood.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(mantissa);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10 && exp > 0) out += '0';  // "e+09"; negative ones lose the zero: "e-7"
    out += std::to_string(a);
    return true;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The digits without their dot are placed around this position. 1234500 is "1.2345e+06": digits
  // "12345", point 7, so two zeros follow. 12.5 has digits "125" and point 2, which splits them.
  // 0.00012 is "1.2e-04": point -3, so three zeros come between "0." and "12".
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return true;
}

// Writes one tree as indented text. Value and Container call each other, passing the depth along,
// and append to the shared out_. Once a call returns false, error_ holds the reason and out_ an
// unfinished text, so the caller must check the result before using out().
class Encoder {
 public:
  explicit Encoder(int indent) : indent_(indent) {}

  bool Value(const Json& v, int depth) {
    switch (v.type()) {
      case Type::null:
        out_ += "null";
        return true;
      case Type::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      // The integer cases serve values added by the edits, such as miner sizes; numbers parsed
      // from the file arrive as floats.
      case Type::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return true;
      case Type::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return true;
      case Type::number_float:
        return AppendFloat(out_, v.get<double>(), error_);
      case Type::string:
        return Text(v.get_ref<const std::string&>());
      case Type::array:
        return Container(v, depth, '[', ']');
      case Type::object:
        return Container(v, depth, '{', '}');
      default:
        error_ = std::string("json: unsupported type: ") + v.type_name();
        return false;
    }
  }

  std::string& out() { return out_; }
  const std::string& error() const { return error_; }

 private:
  bool Text(std::string_view s) {
    if (AppendString(out_, s)) return true;
    // Limited to the first 32 bytes, so a long value does not fill the message.
    error_ = "json: invalid UTF-8 in string: " + std::string(s.substr(0, 32));
    return false;
  }

  bool Container(const Json& v, int depth, char open, char close) {
    out_ += open;
    // Empty containers stay on one line as "[]" or "{}".
    if (v.empty()) {
      out_ += close;
      return true;
    }
    out_ += '\n';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ",\n";
      first = false;
      // With an indent of 4, members of the root get 4 spaces and their children 8; the closing
      // bracket below goes back to the container's own depth.
      out_.append(static_cast<size_t>(indent_ * (depth + 1)), ' ');
      // The iterator's key() throws for arrays, so it is asked for objects only.
      if (v.is_object()) {
        if (!Text(it.key())) return false;
        out_ += ": ";
      }
      if (!Value(*it, depth + 1)) return false;
    }
    out_ += '\n';
    out_.append(static_cast<size_t>(indent_ * depth), ' ');
    out_ += close;
    return true;
  }

  int indent_;
  std::string out_;
  std::string error_;
};

EditResult<std::string> Encode(const Json& tree, int indent) {
  Encoder encoder(indent);
  if (!encoder.Value(tree, 0)) return EditFail(EditStage::kEncode, encoder.error());
  return std::move(encoder.out());
}

// ---- the daemon's entries ----

Json KeyEntry(const MpdKeyEntry& e) {
  Json j = {{"id", e.id}, {"key", e.key}};
  // The key is left out rather than written empty. As EditMpdConf assigns the entry whole, an
  // older "keyPath" goes away with it.
  if (!e.key_path.empty()) j["keyPath"] = e.key_path;
  return j;
}

Json Miner(const MpdMiner& m) {
  return {{"id", m.id},
          {"protocol", m.protocol},
          {"path", m.path},
          {"addr", m.addr},
          {"size", m.size},
          {"auth",
           {{"accessKey", m.access_key},
            {"secretKey", m.secret_key},
            {"autoEncrypt", m.auto_encrypt}}}};
}

Json Server(const MpdServer& s) {
  Json j = {{"repoPath", s.repo_path},          {"apiAddr", s.api_addr},
            {"httpAddr", s.http_addr},          {"apiProxyAddr", s.api_proxy_addr},
            {"verfiyToken", s.verfiy_token},    {"cyfsAddr", s.cyfs_addr},
            {"ipfsAddr", s.ipfs_addr},          {"supportTLS", s.support_tls},
            {"enableCache", s.enable_cache},    {"cacheSize", s.cache_size},
            {"cacheName", s.cache_name},        {"cacheMaxObjectSize", s.cache_max_object_size},
            {"wStreamUrl", s.w_stream_url},     {"socketServer", s.socket_server},
            {"downloadsPath", s.downloads_path}};
  if (!s.device_type.empty()) j["deviceType"] = s.device_type;
  return j;
}

Json Ipfs(const MpdIpfs& ipfs) {
  return {{"ipfsNodePath", ipfs.node_path}, {"storageMax", ipfs.storage_max}};
}

Json Wireguard(const WireguardConfig& w) {
  // Starts as an array, since a default Json is null and a list without peers would be written as
  // "null" instead of "[]".
  Json peers = Json::array();
  for (const OverlayPeer& p : w.known_peers) {
    peers.push_back(
        {{"peerID", p.peer_id}, {"ip", p.ip}, {"pubkey", p.pubkey}, {"allowIPs", p.allow_ips}});
  }
  return {{"enable", w.enable},
          {"ifaceName", w.iface_name},
          {"ipv4", w.ipv4},
          {"port", w.port},
          {"knownPeers", std::move(peers)},
          {"headCtrl", w.head_ctrl},
          {"headToken", w.head_token},
          {"headTopic", w.head_topic},
          {"headBroker", w.head_broker},
          {"headMqAdmin", w.head_mq_admin},
          {"headMqPasswd", w.head_mq_passwd}};
}

}  // namespace

// Looks up the three required sections before changing anything and reports the first one missing,
// in the order auth, fs, db. Within those only the named members are set and others survive,
// whereas "miners", "minerConfig", "server", "ipfs" and "cloud" are replaced whole.
EditResult<std::string> EditMpdConf(std::string_view current, const MpdOwnedEntries& entries) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  Json* auth = ObjectMember(*tree, "auth");
  if (auth == nullptr) return MissingSection("auth");
  Json* fs = ObjectMember(*tree, "fs");
  if (fs == nullptr) return MissingSection("fs");
  Json* db = ObjectMember(*tree, "db");
  if (db == nullptr) return MissingSection("db");

  (*auth)["owner"] = KeyEntry(entries.owner);
  (*auth)["share"] = KeyEntry(entries.share);
  (*auth)["share1"] = KeyEntry(entries.share1);
  (*fs)["mountPath"] = entries.mount_path;
  (*db)["path"] = entries.db_path;

  Json miners = Json::array();
  for (const MpdMiner& m : entries.miners) miners.push_back(Miner(m));
  Json trusted = Json::array();
  for (const MpdTrusted& t : entries.trusted) trusted.push_back({{"id", t.id}, {"addr", t.addr}});
  (*tree)["miners"] = std::move(miners);
  (*tree)["minerConfig"] = {{"trusted", std::move(trusted)}};
  (*tree)["server"] = Server(entries.server);
  (*tree)["ipfs"] = Ipfs(entries.ipfs);
  (*tree)["cloud"] = {{"clouds", entries.clouds}};
  return Encode(*tree, 4);
}

EditResult<std::string> EditMinerSizes(std::string_view current, int64_t first_miner_size,
                                       int64_t bucket_size, std::string_view bucket,
                                       const MpdIpfs& ipfs) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  auto miners = tree->find("miners");
  // Indexing a non-object element by key would throw, so the element types are checked first. An
  // empty array passes, and then only "ipfs" changes.
  bool array_of_objects = miners != tree->end() && miners->is_array();
  if (array_of_objects) {
    for (const Json& m : *miners) array_of_objects = array_of_objects && m.is_object();
  }
  if (!array_of_objects) {
    return EditFail(EditStage::kStructure,
                    "invalid JSON structure: 'miners' is not an array of objects");
  }
  // Zero or a negative value means the first miner keeps its size.
  if (!miners->empty() && first_miner_size > 0) (*miners)[0]["size"] = first_miner_size;
  // Only the first miner with this path is changed. Running after the line above, it wins when the
  // bucket is the first miner itself: with sizes 10 and 20, that miner ends with 20. A path that
  // matches no miner is not an error.
  for (Json& m : *miners) {
    auto path = m.find("path");
    if (path != m.end() && path->is_string() && path->get_ref<const std::string&>() == bucket) {
      m["size"] = bucket_size;
      break;
    }
  }
  (*tree)["ipfs"] = Ipfs(ipfs);
  return Encode(*tree, 4);
}

// Replaces the whole entry or adds it when absent, so there is no structure failure here.
EditResult<std::string> EditWireguard(std::string_view current, const WireguardConfig& wireguard) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  (*tree)["wireguard"] = Wireguard(wireguard);
  return Encode(*tree, 2);
}

EditResult<std::string> EditShareKey(std::string_view current, std::string_view pubkey,
                                     std::string_view key_path) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  Json* auth = ObjectMember(*tree, "auth");
  if (auth == nullptr) return MissingSection("auth");
  // The entry has to exist already, because it is updated in place: its "id" and other members
  // stay, unlike in EditMpdConf, which builds it anew.
  Json* share = ObjectMember(*auth, "share");
  if (share == nullptr) return MissingSection("share");
  (*share)["key"] = std::string(pubkey);
  (*share)["keyPath"] = std::string(key_path);
  return Encode(*tree, 2);
}

namespace {

// The apps for which EditMpdApps writes an access key and secret key; "aria2" is handled
// separately there with a session token.
bool CarriesKeys(std::string_view app) {
  return app == "qbittorrent" || app == "zorvi_ai_lite" || app == "chat";
}

Json AppAuth(const MpdAppEntry& e) {
  Json auth = Json::object();
  // Empty values are left out, so an entry without credentials gives an empty object.
  if (!e.access_key.empty()) auth["accessKey"] = e.access_key;
  if (!e.secret_key.empty()) auth["secretKey"] = e.secret_key;
  if (!e.session_token.empty()) auth["sessionToken"] = e.session_token;
  return auth;
}

std::string TextMember(const Json& obj, const char* key) {
  // A missing member and one that is not a string both read as empty, which avoids the exception a
  // typed read would raise.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

EditResult<std::vector<MpdAppEntry>> MpdAppsOf(std::string_view current) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  std::vector<MpdAppEntry> apps;
  auto it = tree->find("apps");
  // A file without an "apps" array is a success with an empty list, not an error.
  if (it == tree->end() || !it->is_array()) return apps;
  for (const Json& a : *it) {
    // Elements that are not objects are skipped, so positions in the result need not match those
    // in the file.
    if (!a.is_object()) continue;
    MpdAppEntry e{TextMember(a, "app_name"), TextMember(a, "addr"), {}, {}, {}};
    if (auto auth = a.find("auth"); auth != a.end() && auth->is_object()) {
      e.access_key = TextMember(*auth, "accessKey");
      e.secret_key = TextMember(*auth, "secretKey");
      e.session_token = TextMember(*auth, "sessionToken");
    }
    apps.push_back(std::move(e));
  }
  return apps;
}

// Merges entries into the existing list by "app_name". Apps not named in `entries` stay, and a
// name that occurs twice in `entries` updates the same element twice. An "apps" member that is not
// an array is replaced by a new one.
EditResult<std::string> EditMpdApps(std::string_view current,
                                    const std::vector<MpdAppEntry>& entries) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  Json apps = Json::array();
  if (auto it = tree->find("apps"); it != tree->end() && it->is_array()) apps = *it;
  for (const MpdAppEntry& e : entries) {
    Json* entry = nullptr;
    for (Json& a : apps) {
      // The type is checked before get_ref, which throws when the value is not a string.
      if (a.is_object() && a.contains("app_name") && a["app_name"].is_string() &&
          a["app_name"].get_ref<const std::string&>() == e.app_name) {
        entry = &a;
        break;
      }
    }
    if (entry != nullptr) {
      (*entry)["addr"] = e.addr;
    } else {
      apps.push_back({{"app_name", e.app_name}, {"addr", e.addr}});
      // The pointer is good until the next push_back, which may move the elements; it is used only
      // within this round of the loop.
      entry = &apps.back();
    }
    // "auth" is replaced only when there is something to put in it, so an update that carries just
    // an address keeps the credentials already in the file.
    if (e.app_name == "aria2" && !e.session_token.empty()) {
      (*entry)["auth"] = {{"sessionToken", e.session_token}};
    } else if (CarriesKeys(e.app_name) && (!e.access_key.empty() || !e.secret_key.empty())) {
      // The copy leaves the session token empty, so AppAuth writes the two keys alone.
      MpdAppEntry keys{e.app_name, e.addr, e.access_key, e.secret_key, {}};
      (*entry)["auth"] = AppAuth(keys);
    }
  }
  (*tree)["apps"] = std::move(apps);
  return Encode(*tree, 4);
}

// Unlike EditMpdApps, keeps nothing of the old list: apps not in `entries` disappear, repeated
// names stay as separate elements, and "auth" is written even when it is empty.
EditResult<std::string> ReplaceMpdApps(std::string_view current,
                                       const std::vector<MpdAppEntry>& entries) {
  auto tree = Parse(current);
  if (!tree) return std::unexpected(tree.error());
  Json apps = Json::array();
  for (const MpdAppEntry& e : entries) {
    apps.push_back({{"app_name", e.app_name}, {"addr", e.addr}, {"auth", AppAuth(e)}});
  }
  (*tree)["apps"] = std::move(apps);
  return Encode(*tree, 4);
}

}  // namespace keelbox::daemon_conf
