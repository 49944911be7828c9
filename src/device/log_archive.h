#pragma once

// The device's log files as one zip archive, built in memory.

#include <string>
#include <vector>

#include "core/error.h"

namespace keelbox::device {

// A zip archive of the trees under `dirs` (absolute paths, in this order), built in memory:
// each tree walked in lexical order, every directory an entry "<relative path>/" (the walked
// directory itself "./"), every regular file compressed with Deflate under its relative path.
// Symbolic links and other special files are left out, as are directories that do not exist.
// Entry names are not prefixed by their tree; a name that an earlier tree already gave is kept
// from that tree only. No entries at all give the empty archive.
Result<std::string> ZipLogDirectories(const std::vector<std::string>& dirs);

}  // namespace keelbox::device
