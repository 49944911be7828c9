/*
 * Writes the TOML files of two services from plain records and reads an earlier CBS file back. A
 * Render function hands the fields of its record to one TomlWriter, which gathers the lines and
 * remembers the first value it cannot write; Finish then returns either the whole text or that
 * error. In the other direction, Parse turns the parser's exceptions into error results, and
 * ParseCbsToml checks the types of the known keys before it takes the two values the next file
 * reuses. RenderCbsToml and the key table in ParseCbsToml have to agree on names and types.
 */
#include "daemon_conf/toml_files.h"

#include <toml++/toml.h>

#include "core/format.h"

namespace keelbox::daemon_conf {
namespace {

// Collects "key = value" lines; the first text that is not UTF-8 spoils the whole file.
class TomlWriter {
 public:
  // Key runs first because it also records the name that Quoted needs for its error message.
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    Quoted(value);
    out_ += '\n';
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    out_ += '\n';
  }
  void Int(std::string_view key, int64_t value) {
    Key(key);
    out_ += std::to_string(value);
    out_ += '\n';
  }
  void Texts(std::string_view key, const std::vector<std::string>& values) {
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ", ";
      Quoted(values[i]);
    }
    out_ += "]\n";
  }

  // Called once, as the last step: it moves the text out of the writer. A recorded error wins over
  // the text, which may break off inside an open quote.
  Result<std::string> Finish() {
    if (!error_.empty()) return Fail(ErrorKind::kInvalidArgument, error_);
    return std::move(out_);
  }

 private:
  // Keys go out bare, without quotes or escapes, so a caller may pass only letters, digits,
  // underscores and hyphens.
  void Key(std::string_view key) {
    key_ = key;
    out_.append(key);
    out_ += " = ";
  }

  // A basic string: quote, backslash and control characters escaped.
  void Quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
      // Unsigned, since a negative char would slip past the 0x80 test and be taken for a control
      // character.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const size_t n = core::Utf8Length(s, i);
        if (n == 0) {
          // Names the key but not the value, which may be a secret such as access_token. Later bad
          // values leave this first message in place.
          if (error_.empty()) error_ = "toml: value of key \"" + key_ + "\" is not valid UTF-8";
          return;
        }
        out_.append(s.substr(i, n));
        i += n;
        continue;
      }
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
  }

  std::string out_;
  std::string key_;
  std::string error_;
};

Result<toml::table> Parse(std::string_view text) {
  try {
    // toml++ reports a bad document by throwing; the handler below turns that into an ordinary
    // error result.
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail(ErrorKind::kInvalidArgument, "toml: line " + std::to_string(where.line) +
                                                 ", column " + std::to_string(where.column) + ": " +
                                                 std::string(e.description()));
  }
}

}  // namespace

Result<std::string> RenderPinSerToml(const PinSerTomlFile& f) {
  TomlWriter w;
  w.Text("device_id", f.device_id);
  w.Text("owner_id", f.owner_id);
  w.Text("bind_address", f.bind_address);
  w.Text("people_id", f.people_id);
  w.Bool("support_cyfs", f.support_cyfs);
  w.Text("zorvi_endpoint", f.zorvi_endpoint);
  w.Text("mount_point", f.mount_point);
  w.Bool("server_tls", f.server_tls);
  w.Int("timeout", f.timeout);
  return w.Finish();
}

Result<std::string> RenderCbsToml(const CbsTomlFile& f) {
  TomlWriter w;
  w.Int("bins", f.bins);
  w.Text("device_id", f.device_id);
  w.Text("owner_id", f.owner_id);
  w.Text("endpoint", f.endpoint);
  w.Text("mount_point", f.mount_point);
  w.Texts("bucket_path", f.bucket_path);
  w.Int("limit_size", f.limit_size);
  w.Text("vrel_account", f.vrel_account);
  w.Text("ipfs_client", f.ipfs_client);
  w.Text("rpc_tls_ca", f.rpc_tls_ca);
  w.Text("access_token", f.access_token);
  w.Bool("support_cyfs", f.support_cyfs);
  w.Bool("support_ipfs", f.support_ipfs);
  w.Int("gc_interval", f.gc_interval);
  w.Bool("server_tls", f.server_tls);
  w.Bool("tls_auto", f.tls_auto);
  w.Text("zone", f.zone);
  return w.Finish();
}

Status ParseToml(std::string_view text) {
  auto table = Parse(text);
  if (!table) return std::unexpected(table.error());
  return {};
}

Result<CbsPrevious> ParseCbsToml(std::string_view text) {
  auto table = Parse(text);
  if (!table) return std::unexpected(table.error());

  enum class Kind { kText, kInt, kBool, kTexts };
  // Same keys and types as RenderCbsToml writes; a key left out here would be accepted with any
  // type.
  static constexpr struct {
    const char* key;
    Kind kind;
  } kKeys[] = {
      {"bins", Kind::kInt},          {"device_id", Kind::kText},    {"owner_id", Kind::kText},
      {"endpoint", Kind::kText},     {"mount_point", Kind::kText},  {"bucket_path", Kind::kTexts},
      {"limit_size", Kind::kInt},    {"vrel_account", Kind::kText}, {"ipfs_client", Kind::kText},
      {"rpc_tls_ca", Kind::kText},   {"access_token", Kind::kText}, {"support_cyfs", Kind::kBool},
      {"support_ipfs", Kind::kBool}, {"gc_interval", Kind::kInt},   {"server_tls", Kind::kBool},
      {"tls_auto", Kind::kBool},     {"zone", Kind::kText},
  };
  for (const auto& k : kKeys) {
    const toml::node* node = table->get(k.key);
    if (node == nullptr) continue;
    bool fits = false;
    switch (k.kind) {
      case Kind::kText:
        fits = node->is_string();
        break;
      case Kind::kInt:
        // A float does not count as an integer, so gc_interval = 60.0 is an error.
        fits = node->is_integer();
        break;
      case Kind::kBool:
        fits = node->is_boolean();
        break;
      case Kind::kTexts:
        fits = node->is_array();
        if (fits) {
          // One item that is not a string rejects the whole array; an empty array passes.
          for (const toml::node& item : *node->as_array()) fits = fits && item.is_string();
        }
        break;
    }
    if (!fits) {
      // With several misfits, the one earliest in kKeys is reported, which need not be the first
      // in the file.
      return Fail(ErrorKind::kInvalidArgument,
                  "toml: line " + std::to_string(node->source().begin.line) + ": key \"" + k.key +
                      "\" holds a value of another type");
    }
  }
  CbsPrevious out;
  // Types are settled by now, so the empty fallback applies to absent keys only.
  out.device_id = (*table)["device_id"].value_or(std::string());
  out.access_token = (*table)["access_token"].value_or(std::string());
  return out;
}

}  // namespace keelbox::daemon_conf
