#pragma once

// Random text and bytes from the kernel's cryptographically secure source (getrandom(2)).

#include <cstddef>
#include <string>

namespace keelbox::security {

// n characters drawn uniformly from "0-9a-zA-Z" (62 characters).
std::string RandSeq(size_t n);

// n random bytes.
std::string RandomBytes(size_t n);

}  // namespace keelbox::security
