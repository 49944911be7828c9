#include "device/log_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/files.h"
#include "core/log.h"

namespace keelbox::device {
namespace {

std::unexpected<Error> SystemFail(std::string_view op, const std::string& path, int err) {
  return Fail(ErrorKind::kIo, core::SysErrorText(op, path, err));
}

// The bytes of an archive without entries: only the end-of-central-directory record.
constexpr std::string_view kEmptyZip("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

constexpr mode_t kArchiveMode = 0600;

// Builds one archive from several trees into a file that libzip writes when it is closed.
class LogZip {
 public:
  LogZip() = default;
  ~LogZip() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (created_ && !finished_) ::unlink(path_.c_str());
  }
  LogZip(const LogZip&) = delete;
  LogZip& operator=(const LogZip&) = delete;

  // Creates the file owner-only and opens it as an archive. libzip writes the archive into a new
  // file next to it and renames that over it, giving it the mode of the file it replaces.
  Status Open(const std::string& path) {
    path_ = path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kArchiveMode);
    if (fd < 0) return SystemFail("create", path, errno);
    ::close(fd);
    created_ = true;
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_TRUNCATE, &code);
    if (archive_ == nullptr) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      return Fail(ErrorKind::kIo, "create zip archive " + path + ": " + message);
    }
    return {};
  }

  // Adds the tree at `root`; a root that does not exist adds nothing.
  Status AddTree(const std::string& root) {
    if (core::Missing(root)) return {};
    return Visit(root, ".");
  }

  Status Finish() {
    if (entries_ == 0) {
      // libzip removes an archive left without entries; the answer is still a valid archive.
      zip_discard(archive_);
      archive_ = nullptr;
      if (auto written = WriteEmpty(); !written) return written;
    } else {
      if (zip_close(archive_) != 0) return ArchiveFail("close zip archive");
      archive_ = nullptr;
    }
    finished_ = true;
    return {};
  }

 private:
  Status Visit(const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return SystemFail("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) {
      if (auto added = AddDirectory(rel + "/", st); !added) return added;
      auto names = ReadNames(path);
      if (!names) return std::unexpected(std::move(names.error()));
      const std::string prefix = path.ends_with('/') ? path : path + "/";
      for (const std::string& name : *names) {
        auto visited = Visit(prefix + name, rel == "." ? name : rel + "/" + name);
        if (!visited) return visited;
      }
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // sockets, pipes and devices hold no log text
    return AddFile(path, rel, st);
  }

  // The names in a directory, in byte order.
  static Result<std::vector<std::string>> ReadNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return SystemFail("open", path, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return SystemFail("readdirent", path, err);
    std::sort(names.begin(), names.end());
    return names;
  }

  // True when the archive already has an entry of this name (another tree gave it).
  bool Taken(const std::string& name) const {
    return zip_name_locate(archive_, name.c_str(), 0) >= 0;
  }

  Status AddDirectory(const std::string& name, const struct stat& st) {
    if (Taken(name)) return {};
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return ArchiveFail("add " + name);
    return Describe(static_cast<zip_uint64_t>(index), name, st);
  }

  Status AddFile(const std::string& path, const std::string& name, const struct stat& st) {
    // The bytes are read when the archive is written; opening the file now makes an unreadable
    // file fail the walk where it is met.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return SystemFail("open", path, errno);
    ::close(fd);
    if (Taken(name)) {
      log::Warnf("log archive already holds %s, %s left out", name, path);
      return {};
    }
    zip_source_t* source = zip_source_file(archive_, path.c_str(), 0, 0);
    if (source == nullptr) return ArchiveFail("open " + path);
    const zip_int64_t added = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (added < 0) {
      zip_source_free(source);
      return ArchiveFail("add " + name);
    }
    const auto index = static_cast<zip_uint64_t>(added);
    if (zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0) != 0) {
      return ArchiveFail("compress " + name);
    }
    return Describe(index, name, st);
  }

  // Modification time and Unix mode of a new entry.
  Status Describe(zip_uint64_t index, const std::string& name, const struct stat& st) {
    ++entries_;
    const zip_uint32_t attributes = (static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) |
                                    (S_ISDIR(st.st_mode) ? 0x10u : 0u);  // MS-DOS directory bit
    if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_mtime(archive_, index, st.st_mtime, 0) != 0) {
      return ArchiveFail("describe " + name);
    }
    return {};
  }

  Status WriteEmpty() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return SystemFail("open", path_, errno);
    const ssize_t n = ::write(fd, kEmptyZip.data(), kEmptyZip.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(kEmptyZip.size())) {
      return SystemFail("write", path_, n < 0 ? err : EIO);
    }
    return {};
  }

  std::unexpected<Error> ArchiveFail(const std::string& what) const {
    return Fail(ErrorKind::kIo, what + ": " + zip_strerror(archive_));
  }

  std::string path_;
  bool created_ = false;   // the file at path_ is ours
  bool finished_ = false;  // and holds the whole archive
  zip_t* archive_ = nullptr;
  size_t entries_ = 0;
};

}  // namespace

Status ZipLogDirectories(const std::vector<std::string>& dirs, const std::string& path) {
  LogZip zip;
  if (auto opened = zip.Open(path); !opened) return opened;
  for (const std::string& dir : dirs) {
    if (auto added = zip.AddTree(dir); !added) return added;
  }
  return zip.Finish();
}

}  // namespace keelbox::device
