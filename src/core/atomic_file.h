#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::core {

// Replaces the file at `path` with `data` as a whole: the data goes into a new file in the same
// directory, is flushed to disk, and that file is renamed over `path`. Readers see either the
// old or the new content, never a part; a failure at any step leaves the old file as it was and
// removes the new one.
//
// A new file gets `mode` before the process mask, as open(2) would give it. An existing file
// keeps its permission bits (and, where the process may, its owner), as an in-place rewrite
// would. A symbolic link at `path` is followed: the file it names is replaced.
//
// Errors are ErrorKind::kIo with the failed step, the path and the system's text
// ("open /data/x/.config.json.tmp-1-0: Read-only file system").
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace keelbox::core
