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
std::string EmptyZip() {
  std::string out("PK\x05\x06", 4);
  out.append(18, '\0');
  return out;
}

// Builds one archive from several trees, in a growing libzip memory buffer.
class LogZip {
 public:
  LogZip() = default;
  ~LogZip() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);  // the reference kept in Open
  }
  LogZip(const LogZip&) = delete;
  LogZip& operator=(const LogZip&) = delete;

  Status Open() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_ != nullptr) {
      zip_source_keep(buffer_);  // read back after the archive is closed
      archive_ = zip_open_from_source(buffer_, ZIP_CREATE | ZIP_TRUNCATE, &error);
      if (archive_ == nullptr) zip_source_free(buffer_);  // the reference the archive did not take
    }
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (archive_ == nullptr) return Fail(ErrorKind::kIo, "create zip archive: " + message);
    return {};
  }

  // Adds the tree at `root`; a root that does not exist adds nothing.
  Status AddTree(const std::string& root) {
    if (core::Missing(root)) return {};
    return Visit(root, ".");
  }

  Result<std::string> Finish() {
    if (entries_ == 0) return EmptyZip();
    if (zip_close(archive_) != 0) return ArchiveFail("close zip archive");
    archive_ = nullptr;
    return ReadBuffer();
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

  // The written archive, copied out of the buffer source.
  Result<std::string> ReadBuffer() {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(buffer_) != 0) {
      return BufferFail();
    }
    std::string out(st.size, '\0');
    size_t done = 0;
    while (done < out.size()) {
      const zip_int64_t n = zip_source_read(buffer_, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    zip_source_close(buffer_);
    if (done != out.size()) return BufferFail();
    return out;
  }

  std::unexpected<Error> ArchiveFail(const std::string& what) const {
    return Fail(ErrorKind::kIo, what + ": " + zip_strerror(archive_));
  }

  std::unexpected<Error> BufferFail() const {
    return Fail(ErrorKind::kIo,
                std::string("read zip archive: ") + zip_error_strerror(zip_source_error(buffer_)));
  }

  zip_source_t* buffer_ = nullptr;  // where the archive is written
  zip_t* archive_ = nullptr;
  size_t entries_ = 0;
};

}  // namespace

Result<std::string> ZipLogDirectories(const std::vector<std::string>& dirs) {
  LogZip zip;
  if (auto opened = zip.Open(); !opened) return std::unexpected(std::move(opened.error()));
  for (const std::string& dir : dirs) {
    if (auto added = zip.AddTree(dir); !added) return std::unexpected(std::move(added.error()));
  }
  return zip.Finish();
}

}  // namespace keelbox::device
