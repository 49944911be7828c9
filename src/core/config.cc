/*
 * Loads two configurations: the device's, from JSON into a protobuf message, and the server's,
 * from YAML into a plain struct. The device configuration has to be parsed first, because
 * InitConfig takes from its dbconfig section where the YAML file lies. JSON passes a check of its
 * flags before the protobuf decoder sees it. YAML is walked key by key, so one bad value does not
 * cost the others.
 */
#include "core/config.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "zconfig.pb.h"

namespace keelbox::core {
namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char, which a byte of
// non-ASCII text can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key present without a value empties the field, whereas an absent key leaves it as it was. Any
// scalar is taken as its text, so an unquoted 123 becomes "123".
Status MapText(const YAML::Node& node, const std::string& key, std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsScalar()) {
    return Fail(ErrorKind::kInvalidArgument, "'" + key + "' expected a text value");
  }
  out = node.Scalar();
  return {};
}

Status MapInteger(const YAML::Node& node, const std::string& key, int64_t& out) {
  if (node.IsNull()) {
    out = 0;
    return {};
  }
  if (!node.IsScalar()) {
    return Fail(ErrorKind::kInvalidArgument, "'" + key + "' expected an integer");
  }
  const std::string& text = node.Scalar();
  // strtoll reports overflow only through errno and does not reset it on success, so an old ERANGE
  // would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be one decimal number: "3306" passes, while "0x1F" stops at the x and
  // "1.5" at the point, and both are refused with `out` unchanged.
  if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE) {
    return Fail(ErrorKind::kInvalidArgument,
                "cannot parse '" + key + "' as int: \"" + text + "\" is not an integer");
  }
  out = v;
  return {};
}

// Maps the keys of `map` onto the fields named in `fields` (lower-case names). The first error
// is kept and returned; the other fields are still mapped.
template <class Fn>
Status MapObject(const YAML::Node& map, const std::string& where, Fn&& field) {
  if (!map.IsMap()) {
    return Fail(ErrorKind::kInvalidArgument, "'" + where + "' expected a map");
  }
  Status first;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    Status st = field(Lower(kv.first.Scalar()), kv.second);
    // `first` is true while no error has been kept, so later errors do not overwrite it.
    if (!st && first) first = st;
  }
  return first;
}

// The JSON mapping of this protobuf release also takes "true" and "false" in quotes for a flag;
// flags of the device configuration are JSON booleans only, so those are refused here first.
Status CheckFlags(const nlohmann::json& object, const google::protobuf::Descriptor* message,
                  const std::string& where) {
  // A value that is not an object, such as text where a message belongs, is left for the decoder
  // to judge.
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.items()) {
    // The decoder accepts a field under its proto name or its JSON name, so both are tried;
    // otherwise a flag written the other way would escape the check.
    const google::protobuf::FieldDescriptor* field = message->FindFieldByName(key);
    for (int i = 0; field == nullptr && i < message->field_count(); ++i) {
      if (message->field(i)->json_name() == key) field = message->field(i);
    }
    // Unknown keys are skipped because the decoder ignores them too, and null because the JSON
    // mapping reads it as an unset field.
    if (field == nullptr || value.is_null()) continue;
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_BOOL && !value.is_boolean()) {
      return Fail(ErrorKind::kInvalidArgument,
                  where + key + ": invalid value " + value.dump() + " for type TYPE_BOOL");
    }
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      // The path grows with each level, so a quoted flag "x" inside "deploy" is reported as
      // deploy.x.
      if (auto st = CheckFlags(value, field->message_type(), where + key + "."); !st) return st;
    }
  }
  return {};
}

}  // namespace

// An absent deploy section reads as the default message, so no presence check is needed. The
// comparison is exact, and "Test" does not count.
bool IsTestMode(const proto::ZConfig& zconfig) { return zconfig.deploy().mode() == "test"; }

Result<std::unique_ptr<proto::ZConfig>> ParseCfgConfigText(const std::string& json) {
  auto cfg = std::make_unique<proto::ZConfig>();
  // Only flags need the extra look; text that is not JSON is left to the decoder's own message.
  auto tree = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!tree.is_discarded()) {
    if (auto st = CheckFlags(tree, proto::ZConfig::descriptor(), ""); !st) {
      return std::unexpected(st.error());
    }
  }
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(json, cfg.get(), options);
  if (!status.ok()) {
    return Fail(ErrorKind::kInvalidArgument, std::string(status.message()));
  }
  return cfg;
}

Result<std::unique_ptr<proto::ZConfig>> ParseCfgConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseCfgConfigText(*text);
}

std::string ServerConfigFileName(const EnvSettings& env) {
  return "application." + env.env_name + ".yml";
}

Status MapServerConfig(const std::string& yaml_text, ServerConfig& out) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
  // An empty document leaves `out` untouched and is no error.
  if (root.IsNull()) return {};
  return MapObject(root, "", [&](const std::string& key, const YAML::Node& value) -> Status {
    if (key == "port") return MapInteger(value, "port", out.port);
    if (key == "salt") return MapText(value, "salt", out.salt);
    if (key != "datasource") return {};
    // An empty datasource section keeps the earlier values, unlike an empty field inside it, which
    // is reset.
    if (value.IsNull()) return {};
    DataSourceConfig& ds = out.datasource;
    return MapObject(value, "datasource", [&](const std::string& k, const YAML::Node& v) -> Status {
      // Keys arrive in lower case, so the names compared here must be lower case as well;
      // "driverName" would never match. The spelling in the second argument only serves error
      // messages.
      if (k == "drivername") return MapText(v, "datasource.driverName", ds.driver_name);
      if (k == "host") return MapText(v, "datasource.host", ds.host);
      if (k == "port") return MapInteger(v, "datasource.port", ds.port);
      if (k == "database") return MapText(v, "datasource.database", ds.database);
      if (k == "username") return MapText(v, "datasource.username", ds.username);
      if (k == "password") return MapText(v, "datasource.password", ds.password);
      if (k == "charset") return MapText(v, "datasource.charset", ds.charset);
      if (k == "loc") return MapText(v, "datasource.loc", ds.loc);
      return {};
    });
  });
}

Status InitConfig(const proto::ZConfig* zconfig, const Paths& paths, const EnvSettings& env,
                  ServerConfig& out) {
  if (zconfig == nullptr || !zconfig->has_dbconfig()) {
    std::fputs("DbConfig is nil", stdout);
    std::fflush(stdout);
    return {};
  }
  const std::string path =
      paths.Resolve(JoinPath(zconfig->dbconfig().config(), ServerConfigFileName(env)));
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  // A file that is not YAML at all stops start-up like an unreadable one.
  try {
    (void)YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Fail(ErrorKind::kInvalidArgument, path + ": " + e.what());
  }
  // With "port: abc" the error is logged, out.port keeps its previous value, the salt is still
  // read and the function reports success.
  if (auto st = MapServerConfig(*text, out); !st) {
    log::Error("init config failed :", st.error().message);
  }
  return {};
}

}  // namespace keelbox::core
