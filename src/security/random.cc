#include "security/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace keelbox::security {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The largest multiple of 62 that fits a byte: bytes from here up are drawn again, so that every
// character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabet.size() * kAlphabet.size();

// Fills `out` from getrandom(2). Without a random source the daemon cannot issue credentials or
// keys safely, so a failing source ends the process.
void Fill(char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  Fill(out.data(), n);
  return out;
}

std::string RandSeq(size_t n) {
  std::string out;
  out.reserve(n);
  char buf[64];
  while (out.size() < n) {
    Fill(buf, sizeof(buf));
    for (char b : buf) {
      const auto v = static_cast<unsigned char>(b);
      if (v >= kAcceptBelow) continue;
      out += kAlphabet[v % kAlphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace keelbox::security
