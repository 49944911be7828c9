#pragma once

#include <string>

#include "core/paths.h"

namespace keelbox::storage {

// The installed firmware version: "/opt/.version" with white space trimmed at both ends, or an
// empty text when the file cannot be read. The file is written by the installer package and by
// the roll-back request.
std::string GetCurrentVersion(const core::Paths& paths);

}  // namespace keelbox::storage
