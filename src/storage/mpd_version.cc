/*
 * Asks the storage daemon for its version by running a command in its container, and keeps the
 * answer in table "version". GetOrCreateMPDVersion reads the stored row first and calls
 * GetMPDVersion only when the row is missing or a refresh is asked for, so a stored version
 * normally costs no docker call. CheckServiceStateFinish stands apart from both and only counts
 * service rows.
 */
#include "storage/mpd_version.h"

#include "appliance/shell.h"
#include "core/format.h"
#include "core/text.h"

namespace keelbox::storage {

Result<std::string> GetMPDVersion(core::CommandRunner& runner, std::string_view container) {
  core::Command command =
      appliance::shell::Argv({"docker", "exec", std::string(container), "mpd", "--version"});
  // Standard error stays out of `out`, which is parsed below, and is quoted in the error text
  // instead.
  command.output = core::Command::Output::kSeparate;
  auto run = runner.Run(command);
  if (!run || !run->Ok()) {
    const std::string error = run ? appliance::shell::Failure(*run).message : run.error().message;
    const std::string stderr_text = run ? run->err : "";
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("error running command: %s, %s", error, stderr_text));
  }
  // The trim keeps a trailing newline out of the version. For "mpd release_1.4.2" the blank is at
  // 3, `word` is "release_1.4.2", its underscore is at 7 and "1.4.2" is returned.
  const std::string_view output = core::text::TrimSpace(run->out);
  const size_t blank = output.find(' ');
  if (blank == std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument,
                core::Sprintf("failed to parse version information from output: %s", output));
  }
  const std::string_view word = output.substr(blank + 1);
  const size_t underscore = word.find('_');
  if (underscore == std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument,
                core::Sprintf("failed to extract version from: %s", word));
  }
  return std::string(word.substr(underscore + 1));
}

Result<std::string> GetOrCreateMPDVersion(db::Db& db, core::CommandRunner& runner,
                                          std::string_view container, bool refresh) {
  auto row = db.First<db::VersionEntity>("components = ?", {kMpdComponent});
  // A missing row is the normal first call and goes on; another read error ends here, before a row
  // could be inserted beside an unread one.
  if (!row && !row.error().Is(ErrorKind::kNotFound)) return std::unexpected(row.error());
  if (row && !refresh) return row->version;

  auto version = GetMPDVersion(runner, container);
  if (!version) {
    return Fail(version.error().kind,
                core::Sprintf("failed to get MPD version: %v", version.error()));
  }
  if (!row) {
    db::VersionEntity created;
    created.version = *version;
    created.is_delete = false;
    created.components = kMpdComponent;
    if (auto id = db.Create(created); !id) {
      return Fail(id.error().kind,
                  core::Sprintf("failed to insert version into database: %v", id.error()));
    }
    return version;
  }
  row->version = *version;
  if (auto saved = db.Save(*row); !saved) {
    return Fail(saved.error().kind, core::Sprintf("failed to update version: %v", saved.error()));
  }
  return version;
}

Result<bool> CheckServiceStateFinish(db::Db& db) {
  auto count = db.Count<db::ServiceEntity>("svc_state = ?", {"finish"});
  if (!count) {
    return Fail(count.error().kind,
                core::Sprintf("error checking service state: %v", count.error()));
  }
  return *count > 0;
}

}  // namespace keelbox::storage
