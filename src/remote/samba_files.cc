/*
 * Edits NAME=value settings in an environment file and in a ".bashrc", and reads single values
 * back from the former. An update refuses unsuitable values first, then builds the new line, reads
 * the whole file, edits the text in memory and writes it back in one atomic replacement. The
 * removals follow the same read, edit and write path, so a failed read leaves the file as it was.
 * No state is kept between calls.
 */
#include "remote/samba_files.h"

#include <sys/stat.h>

#include "core/atomic_file.h"
#include "core/command_runner.h"
#include "core/files.h"
#include "core/log.h"

namespace keelbox::remote {
namespace {

// Calls fn(line) for each line of `text` (without its "\n").
template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
  // A final "\n" ends the last line and does not start another: "a\nb\n" and "a\nb" both give "a"
  // and "b", and an empty text gives no call. An empty line in the middle is still passed on.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string Prefixed(std::string_view name, std::string_view value) {
  std::string out = name == kSambaPassVar ? "" : std::string(kSambaParentDir);
  out += value;
  return out;
}

// Keeps the error kind of the failed read, so callers can still tell the causes apart, and only
// puts a fixed text in front of the message.
Result<std::string> ReadForEdit(const core::Paths& paths, const std::string& file) {
  auto text = core::ReadFile(paths.Resolve(file), file);
  if (!text) return Fail(text.error().kind, "failed to open file: " + text.error().message);
  return text;
}

Status Rewrite(const core::Paths& paths, const std::string& file, std::string_view text,
               mode_t mode) {
  auto st = core::WriteFileAtomic(paths.Resolve(file), text, mode);
  if (!st) return Fail(st.error().kind, "failed to create file: " + st.error().message);
  return {};
}

}  // namespace

std::string ReplaceOrAppendLine(std::string_view text, std::string_view prefix,
                                std::string_view line) {
  std::string out;
  out.reserve(text.size() + line.size() + 1);
  bool matched = false;
  ForEachLine(text, [&](std::string_view l) {
    // With duplicates, each matching line is rewritten in place, so no old value survives further
    // down.
    if (l.starts_with(prefix)) {
      out += line;
      matched = true;
    } else {
      out += l;
    }
    out += '\n';
  });
  if (!matched) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string RemoveLinesWithPrefix(std::string_view text, std::string_view prefix) {
  std::string out;
  ForEachLine(text, [&](std::string_view l) {
    if (!l.starts_with(prefix)) (out += l) += '\n';
  });
  return out;
}

std::string RemoveLinesContaining(std::string_view text, std::string_view needle) {
  std::string out;
  ForEachLine(text, [&](std::string_view l) {
    if (l.find(needle) == std::string_view::npos) (out += l) += '\n';
  });
  return out;
}

std::string EnvLine(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + Prefixed(name, value);
}

std::string BashrcLine(std::string_view name, std::string_view value) {
  // The quoting comes after the prefix is added, so that bash reads directory and value as one
  // word.
  return "export " + std::string(name) + "=" + core::ShellQuote(Prefixed(name, value));
}

Status UpdateOrAddSambaVariable(const core::Paths& paths, const std::string& file,
                                std::string_view value, std::string_view name) {
  log::Infof("update samba path,filePath is %s,newDir is %s,envName is %s", file,
             name == kSambaPassVar ? std::string_view() : value, name);
  // The explicit length 3 is needed: built from the bare literal, the view would end at the NUL
  // and that byte would not be searched for.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument,
                "the value of " + std::string(name) + " holds a line break or NUL");
  }
  const bool env_file = file == kSmbtEnvFile;
  // The "=" belongs to the prefix; without it, setting PASS would also overwrite a line such as
  // PASSWORD=x.
  std::string prefix = (env_file ? "" : "export ") + std::string(name) + "=";
  std::string line = env_file ? EnvLine(name, value) : BashrcLine(name, value);
  auto text = ReadForEdit(paths, file);
  if (!text) return std::unexpected(text.error());
  // A file that receives the password is made for its owner alone when it is new.
  return Rewrite(paths, file, ReplaceOrAppendLine(*text, prefix, line),
                 name == kSambaPassVar ? 0600 : 0644);
}

Status RemoveEnvVariable(const core::Paths& paths, const std::string& file, std::string_view name) {
  auto text = ReadForEdit(paths, file);
  if (!text) return std::unexpected(text.error());
  return Rewrite(paths, file, RemoveLinesWithPrefix(*text, std::string(name) + "="), 0644);
}

Status RemoveBashrcVariable(const core::Paths& paths, const std::string& home,
                            std::string_view name) {
  // An empty home would otherwise turn the path into "/.bashrc" at the root.
  if (home.empty()) return Fail(ErrorKind::kInvalidArgument, "HOME environment variable not set");
  const std::string file = home + "/.bashrc";
  auto text = ReadForEdit(paths, file);
  if (!text) return std::unexpected(text.error());
  return Rewrite(paths, file, RemoveLinesContaining(*text, name), 0644);
}

std::string GetSambaEnv(const core::Paths& paths, const std::string& file, std::string_view name) {
  auto text = core::ReadFile(paths.Resolve(file), file);
  if (!text) return "";
  std::string prefix = std::string(name) + "=";
  std::string value;
  bool found = false;
  ForEachLine(*text, [&](std::string_view l) {
    // The first matching line wins; later duplicates are ignored.
    if (!found && l.starts_with(prefix)) {
      value = std::string(l.substr(prefix.size()));
      found = true;
    }
  });
  // Trailing slashes go first, as the cut at the last slash would otherwise leave nothing:
  // "/data/time/share/" becomes "/data/time/share" and then "share".
  if (name == kSambaPathVar) {
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    if (auto slash = value.rfind('/'); slash != std::string::npos) value.erase(0, slash + 1);
  }
  return value;
}

}  // namespace keelbox::remote
