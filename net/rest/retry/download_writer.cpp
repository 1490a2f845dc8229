/*
 * Stores a response body by reading it in blocks into a temporary file and renaming that file over
 * the target at the end. The guard object temporary_file ties both outcomes to its scope: commit
 * makes the file permanent, and leaving by an exception before that deletes it. The result fields
 * change only after a successful commit.
 */
#include "net/rest/retry/download_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/fileops/write_all.h"
#include "net/rest/net/network_error.h"

namespace rest {

namespace {

// Removes the temporary file unless the download was committed.
class temporary_file {
 public:
  explicit temporary_file(const std::filesystem::path& target) {
    // For "/data/a.bin" the template is "/data/.a.bin.part-XXXXXX". The same directory keeps both
    // names on one file system, which rename needs.
    path_ = (target.parent_path() / ("." + target.filename().string() + ".part-XXXXXX")).string();
    // mkostemp creates the file 0600 with O_EXCL: never through a link.
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a file beside ");
  }
  ~temporary_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  void append(const char* data, std::size_t size) {
    if (fileops::writeAll(fd_, std::string_view(data, size)) != size) fail("cannot write ");
  }

  void commit(const std::filesystem::path& target) {
    // Contents are forced to disk before the rename, so the target's name does not come to stand
    // for data still unwritten.
    if (::fsync(fd_) != 0) fail("cannot write ");
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again if close
    // fails and throws.
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot write ");
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace " + target.string() + " by ");
    committed_ = true;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + path_ + ": " + net::errno_text(errno));
  }

  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

download_writer::download_writer(std::filesystem::path target)
    : target_(std::move(target)), buffer_(buffer_size) {}

void download_writer::write(const std::shared_ptr<http_response>& response) {
  const std::uint32_t status = response->status_code();
  if (status < 200 || status > 299) return;
  // Held for the whole transfer because calls share buffer_; completed() and bytes_written()
  // therefore block until a running download ends.
  std::lock_guard<std::mutex> lock(mutex_);
  temporary_file file(target_);
  std::uint64_t total = 0;
  while (std::size_t n = response->read(buffer_.data(), buffer_.size())) {
    file.append(buffer_.data(), n);
    total += n;
  }
  file.commit(target_);
  completed_ = true;
  bytes_ = total;
}

bool download_writer::completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

std::uint64_t download_writer::bytes_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace rest
