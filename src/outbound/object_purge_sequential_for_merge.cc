// A sequential stand-in for the purge pipeline so that this library links on its own; the
// pipeline of object_purge.cc replaces it.

#include "core/log.h"
#include "outbound/object_purge.h"

namespace keelbox::outbound {

Result<int64_t> DeleteBucketObjects(ObjectStore& store, std::string_view prefix,
                                    const PurgeOptions& options) {
  int64_t count = 0;
  std::string token;
  for (;;) {
    if (options.stop.stop_requested()) return Fail(ErrorKind::kUnknown, "purge stopped");
    auto page = store.ListObjects(prefix, token, 1000);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const auto& key : page->keys) {
      if (options.stop.stop_requested()) return Fail(ErrorKind::kUnknown, "purge stopped");
      ++count;
      const std::string one[] = {key};
      auto deleted = store.DeleteObject({}, one);
      if (!deleted && deleted.error().message != kPermissionError) {
        return std::unexpected(std::move(deleted.error()));
      }
    }
    if (!page->is_truncated || (page->keys.empty() && page->prefixes.empty())) break;
    token = page->next_marker;
  }
  return count;
}

}  // namespace keelbox::outbound
