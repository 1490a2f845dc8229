#include "foundation/fileops/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/fileops/write_all.h"

namespace {

namespace fs = std::filesystem;

// Keeps the temporary name short enough for the folder, however long the
// target's own name is.
constexpr std::size_t kMaxNameInTemp = 100;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The temporary file: closed and removed on every way out, unless it has been
// renamed over the target.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void renamed() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// Makes the rename itself durable; the content is already on disk, so a
// failure here does not make the write fail.
void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces `target` with `content` through a temporary file in its folder;
// a private replacement is 0600 whatever the old file's mode and owner were.
// False (errno set) when the file cannot be opened for writing (no temporary
// file could be made, or an existing file is not ours to write); throws for
// any other failure. The old file is untouched in both cases.
// A link at the target's name is replaced like a missing file: the rename
// puts the new file in its place and the file it points to, which may lie
// anywhere, is never written.
bool replaceFile(const std::string& content, const fs::path& target, bool makePrivate) {
  struct stat old {};
  bool existed = ::lstat(target.c_str(), &old) == 0;
  if (!existed && errno != ENOENT && errno != ENOTDIR) fail("stat", target, errno);
  if (existed && S_ISLNK(old.st_mode)) existed = false;
  if (existed && S_ISDIR(old.st_mode)) fail("write", target, EISDIR);
  if (existed && !S_ISREG(old.st_mode)) fail("not a regular file", target, EINVAL);
  // A file we could not open for writing stays as it is, even where the folder
  // would let us replace it.
  if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;

  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = target.filename().string().substr(0, kMaxNameInTemp);
  std::string temp = (folder / ("." + name + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;

  TempFile file(fd, temp);
  if (fileops::writeAll(file.fd(), content) != content.size()) fail("write", target, errno);
  if (makePrivate) {
    if (::fchmod(file.fd(), 0600) != 0) fail("chmod", target, errno);
  } else if (existed) {
    // Only a privileged process can give a file away; any other keeps it.
    int givenAway = ::fchown(file.fd(), old.st_uid, old.st_gid);
    (void)givenAway;
    if (::fchmod(file.fd(), old.st_mode & 07777) != 0) fail("chmod", target, errno);
  }
  if (::fsync(file.fd()) != 0) fail("fsync", target, errno);
  if (file.close() != 0) fail("close", target, errno);
  if (::rename(file.path().c_str(), target.c_str()) != 0) fail("rename", target, errno);
  file.renamed();
  syncFolder(folder);
  return true;
}

}  // namespace

FileWriter::FileWriter(const std::string& content, const fileops::FilePath& target)
    : content_(content), target_(target), logger_(logger::getLogger("FileWriter")) {}

FileWriter::FileWriter(const std::string& content) : FileWriter(content, fileops::FilePath()) {}

void FileWriter::setFile(const fileops::FilePath& path) {
  target_ = path;
  refusedName_.reset();
}

void FileWriter::setTarget(const std::string& baseName, const std::string& suffix) {
  target_.createFolder();
  fileops::FilePath name(baseName + suffix);
  // The base name may come from outside (a subscription id): it must not lead
  // out of the folder.
  if (name.isPlainFileName()) {
    refusedName_.reset();
  } else {
    refusedName_ = name.toString();
  }
  target_.append(name);
}

void FileWriter::setPrivate() { private_ = true; }

bool FileWriter::write(bool logErrors) {
  error_.clear();
  try {
    if (refusedName_) {
      throw fs::filesystem_error("not a plain file name", fs::path(*refusedName_),
                                 std::make_error_code(std::errc::invalid_argument));
    }
    bool written = false;
    if (target_.toString().empty()) {
      error_ = "no file named";
    } else if (!(written = replaceFile(content_, target_.getStdPath(), private_))) {
      error_ = std::string("cannot be opened for writing: ") + std::strerror(errno);
    }
    if (!written && logErrors && logger_->isEnabled(logger::ERROR)) {
      logger_->error("Cannot write to file: ", target_.toString());
    }
    return written;
  } catch (const std::exception& e) {
    error_ = e.what();
    if (logErrors && logger_->isEnabled(logger::ERROR)) {
      logger_->error("Cannot write to file: ", target_.toString(), ", ", e.what());
    }
    return false;
  }
}
