/*
 * Gathers the file in chunks in a local string and hands it over at a single exit. A failure found
 * after opening is thrown and caught within the same function, so the descriptor is closed by
 * unwinding and one place does the logging. A missing file or a failed open skips the loop and
 * leaves the result false.
 */
#include "foundation/fileops/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// Closes the descriptor on every way out of readAll.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, perhaps hitting one reused since.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileReader::FileReader(const fileops::FilePath& path) : path_(path), logger_(logger::getLogger("FileReader")) {}

bool FileReader::readAll(std::string& out, bool logErrors) {
  std::string content;
  bool ok = false;
  try {
    if (!path_.exists()) {
      if (logErrors && logger_->isEnabled(logger::DEBUG)) logger_->debug("File does not exist: ", path_.toString());
    } else {
      std::filesystem::path file = path_.getStdPath();
      // Non-blocking, so that opening a fifo without a writer does not wait.
      Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (fd.get() >= 0) {
        // Only a regular file has an end: a fifo or a device could be read
        // forever (or block forever).
        struct stat status {};
        // Asks the open descriptor, not the path, so the file checked is the one read even if the
        // name is replaced meanwhile.
        if (::fstat(fd.get(), &status) != 0) {
          throw std::filesystem::filesystem_error("stat", file, std::error_code(errno, std::generic_category()));
        }
        if (!S_ISREG(status.st_mode)) {
          throw std::filesystem::filesystem_error("not a regular file", file,
                                                  std::make_error_code(std::errc::invalid_argument));
        }
        char buffer[64 * 1024];
        for (;;) {
          ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
          if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
          } else if (n == 0) {
            break;
          } else if (errno != EINTR) {
            // EINTR skips this and the loop reads again.
            throw std::filesystem::filesystem_error("read", file, std::error_code(errno, std::generic_category()));
          }
        }
        // Reached only through the break at end of file, so partial content never counts as
        // success.
        ok = true;
      }
    }
  } catch (const std::exception& e) {
    if (logErrors && logger_->isEnabled(logger::ERROR)) {
      logger_->error("Cannot read file: ", path_.toString(), ", ", e.what());
    }
  }
  out = std::move(content);
  return ok;
}
