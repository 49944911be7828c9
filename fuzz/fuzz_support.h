#pragma once

// What the fuzz targets share. Each target is one LLVMFuzzerTestOneInput that hands the input
// to a real parsing entry point of the daemon and then checks what must hold of the result; a
// check that fails aborts, and libFuzzer keeps the input as a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keelbox::fuzz {

// Installs, once, a process-wide logger without outputs: records are still formatted (the
// formatting of what a parser logs is exercised too) but nothing is written.
void QuietLog();

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints what did not hold, with the two texts it concerns, and aborts.
[[noreturn]] void Violated(std::string_view what, std::string_view a = {},
                           std::string_view b = {});

}  // namespace keelbox::fuzz

// KEELBOX_FUZZ_CHECK(cond, what[, a[, b]]): a property of the parser under test.
#define KEELBOX_FUZZ_CHECK(cond, ...)                     \
  do {                                                    \
    if (!(cond)) ::keelbox::fuzz::Violated(__VA_ARGS__);  \
  } while (0)
