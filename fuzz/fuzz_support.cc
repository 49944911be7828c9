/*
 * Gives the fuzz targets a logger that writes nothing and a way to report a broken property on
 * stderr before aborting.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace keelbox::fuzz {

void QuietLog() {
  static const bool installed = [] {
    // Static, so the clock outlives this lambda as the installed logger does.
    static const core::ManualClock clock;
    log::Install(std::make_shared<log::Logger>(std::vector<log::Output>{}, clock, nullptr));
    return true;
  }();
  (void)installed;
}

void Violated(std::string_view what, std::string_view a, std::string_view b) {
  // The precision argument bounds the print, as a string_view need not end in a null.
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!a.empty()) std::fprintf(stderr, "  [%.*s]\n", static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  [%.*s]\n", static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace keelbox::fuzz
