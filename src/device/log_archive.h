#pragma once

// The device's log files as one zip archive, written to a file.

#include <string>
#include <vector>

#include "core/error.h"

namespace keelbox::device {

// Writes a zip archive of the trees under `dirs` (absolute paths, in this order) to a new file
// at `path` (mode 0600; an existing file is an error; on failure nothing is left there). Each
// tree is walked in lexical order, every directory an entry "<relative path>/" (the walked
// directory itself "./"), every regular file compressed with Deflate under its relative path.
// Symbolic links and other special files are left out, as are directories that do not exist.
// Entry names are not prefixed by their tree; a name that an earlier tree already gave is kept
// from that tree only. No entries at all give the empty archive. The file bytes are read while
// the archive is written, so memory does not grow with the logs.
Status ZipLogDirectories(const std::vector<std::string>& dirs, const std::string& path);

}  // namespace keelbox::device
