/*
 * Builds the configuration texts for hostapd, dnsmasq and netplan from values the caller gives,
 * and returns them as strings without touching the disk. Each renderer first checks the interface
 * name, because it goes into the text unquoted. The two key=value formats then refuse control
 * characters in the other values, where a newline would begin a new setting, while the YAML format
 * escapes them through YamlQuoted. Checks come before output, so a refused value yields an error
 * and no partial text.
 */
#include "device/wifi_files.h"

#include <cstdio>

namespace keelbox::device {
namespace {

// Linux allows 16 bytes for an interface name, terminator included.
constexpr size_t kMaxInterfaceName = 15;
// Bytes count, not characters: eleven three-byte UTF-8 characters make 33 and are refused.
constexpr size_t kMaxSsidBytes = 32;
constexpr size_t kMinPassphrase = 8;
constexpr size_t kMaxPassphrase = 63;

// The parameter must be unsigned: as negative chars, UTF-8 bytes from 0x80 up would fall below
// 0x20 and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

Status CheckInterface(std::string_view iface) {
  if (!IsSafeInterfaceName(iface)) {
    return Fail(ErrorKind::kInvalidArgument, "invalid interface name");
  }
  return {};
}

}  // namespace

bool IsSafeInterfaceName(std::string_view name) {
  // A leading '-' is refused because command-line tools would read such a name as an option.
  if (name.empty() || name.size() > kMaxInterfaceName || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> RenderHostapdConf(std::string_view iface, std::string_view ssid,
                                      std::string_view passphrase) {
  if (auto st = CheckInterface(iface); !st) return std::unexpected(st.error());
  if (ssid.empty() || ssid.size() > kMaxSsidBytes || HasControl(ssid)) {
    return Fail(ErrorKind::kInvalidArgument,
                "access point name must be 1 to 32 bytes without control characters");
  }
  if (passphrase.size() < kMinPassphrase || passphrase.size() > kMaxPassphrase) {
    return Fail(ErrorKind::kInvalidArgument, "access point pass phrase must be 8 to 63 characters");
  }
  // Stricter than HasControl: bytes above 126 are refused too, so UTF-8 text may be a network name
  // but not a pass phrase.
  for (unsigned char c : passphrase) {
    if (c < 32 || c > 126) {
      return Fail(ErrorKind::kInvalidArgument, "access point pass phrase must be printable ASCII");
    }
  }
  std::string out;
  out.reserve(192 + ssid.size() + passphrase.size());
  out.append("interface=").append(iface).append("\n");
  out.append("ssid=").append(ssid).append("\n");
  // Channel 6 with mode g is in the 2.4 GHz band; wpa=2 together with CCMP below offers WPA2 only.
  out.append("channel=6\nhw_mode=g\nwpa=2\n");
  out.append("wpa_passphrase=").append(passphrase).append("\n");
  out.append("wpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nignore_broadcast_ssid=0\n");
  return out;
}

Result<std::string> RenderDnsmasqConf(std::string_view iface, std::string_view dhcp_range) {
  if (auto st = CheckInterface(iface); !st) return std::unexpected(st.error());
  // Only the line structure is guarded here; whether the range makes sense is left to dnsmasq.
  if (dhcp_range.empty() || HasControl(dhcp_range)) {
    return Fail(ErrorKind::kInvalidArgument, "invalid dhcp range");
  }
  std::string out;
  out.append("interface=").append(iface).append("\n");
  out.append("dhcp-range=").append(dhcp_range).append("\n");
  return out;
}

std::string YamlQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (unsigned char c : value) {
    // Quotes and backslashes are escaped so that they cannot end the string or start an escape:
    // a"b comes out as "a\"b".
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (IsControl(c)) {
          // Holds a backslash, 'x', two digits and the terminator. YAML wants exactly two digits
          // after \x, hence %02x: byte 0x1b becomes \x1b.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> RenderNetplanWifi(std::string_view iface, std::string_view ssid,
                                      std::string_view password) {
  if (auto st = CheckInterface(iface); !st) return std::unexpected(st.error());
  std::string out;
  out.reserve(160 + ssid.size() + password.size());
  out.append("network:\n  version: 2\n  wifis:\n");
  out.append("    ").append(iface).append(":\n");
  out.append("      dhcp4: true\n      optional: true\n      access-points:\n");
  // The network name is a mapping key, so without quotes a name holding ": " or " #" would change
  // the structure of the document.
  out.append("        ").append(YamlQuoted(ssid)).append(":\n");
  out.append("          password: ").append(YamlQuoted(password)).append("\n");
  return out;
}

}  // namespace keelbox::device
