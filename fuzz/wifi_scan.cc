// The Wi-Fi tools' outputs: "iwlist <iface> scan" (device::ParseScan, then SortSsids as the
// detected-networks route answers) and "iw dev" (device::ParseWirelessInterface), the same
// bytes given to both.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device/wifi_files.h"
#include "device/wifi_system.h"
#include "fuzz_support.h"

namespace keelbox::fuzz {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The order SortSsids promises: by the first differing byte in lower case, a prefix first.
bool InOrder(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return Lower(a[i]) <= Lower(b[i]);
  }
  return a.size() <= b.size();
}

void FuzzOne(std::string_view text) {
  std::vector<std::string> names = device::ParseScan(text);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    KEELBOX_FUZZ_CHECK(!n.empty(), "an empty network name");
    KEELBOX_FUZZ_CHECK(n.front() != ' ' && n.back() != ' ', "a name with blanks around it", n);
    for (unsigned char c : n) {
      KEELBOX_FUZZ_CHECK(c >= 32 && c <= 126, "a name with a byte that is not printable ASCII", n);
    }
    KEELBOX_FUZZ_CHECK(text.find(n) != std::string_view::npos, "a name not in the output", n);
    for (size_t j = 0; j < i; ++j) KEELBOX_FUZZ_CHECK(names[j] != n, "a name twice", n);
  }

  std::vector<std::string> sorted = names;
  device::SortSsids(sorted);
  KEELBOX_FUZZ_CHECK(std::is_permutation(sorted.begin(), sorted.end(), names.begin(), names.end()),
                     "sorting lost or made up a name");
  for (size_t i = 1; i < sorted.size(); ++i) {
    KEELBOX_FUZZ_CHECK(InOrder(sorted[i - 1], sorted[i]), "names out of order", sorted[i - 1],
                       sorted[i]);
  }

  const std::string iface = device::ParseWirelessInterface(text);
  KEELBOX_FUZZ_CHECK(iface.empty() || device::IsSafeInterfaceName(iface),
                     "an interface name that is not safe to pass on", iface);
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
