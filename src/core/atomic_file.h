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

// The mode of every file that holds a secret (keys, tokens, digests): the owner's alone.
inline constexpr mode_t kSecretFileMode = 0600;

// WriteFileAtomic for a file holding a secret: the file ends up kSecretFileMode whatever it
// was before (its owner is kept), so that an older, wider mode is narrowed on the next write.
Status WriteSecretFileAtomic(const std::string& path, std::string_view data);

}  // namespace keelbox::core
