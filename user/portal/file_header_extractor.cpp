/*
 * Turns one byte range of a file into base64 text in a single pass: open, check through the
 * descriptor, read, encode. The range is cut to the file's size before the buffer is allocated, so
 * a huge length costs no more memory than the file has bytes. Failures give the same empty text as
 * an empty range, so a caller cannot tell them apart.
 */
#include "user/portal/file_header_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "foundation/crypto/base64.h"

namespace {

// Closes the descriptor when the read ends, however it ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileHeaderExtractor::FileHeaderExtractor() : logger_(logger::getLogger("FileHeaderExtractor")) {}

std::string FileHeaderExtractor::extract(const std::string& path, std::uint64_t length,
                                         std::uint64_t offset) {
  try {
    if (path.empty() || path.front() != '/' || length == 0) return {};
    // Non-blocking, so a fifo put in a file's place cannot hold the read.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that is read even if the path is replaced meanwhile.
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (offset >= size) return {};
    // The subtraction cannot wrap, since offset is below size here. With size 100, offset 90 and
    // length 64 the buffer gets 10 bytes.
    std::string bytes(static_cast<std::size_t>(std::min(length, size - offset)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pread(file.fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 means the file shrank after fstat; the bytes read so far are still kept and
      // encoded.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return done == 0 ? std::string() : SSLhelper::base64().encode(bytes);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("exception while extracting header data", e.what());
    return {};
  }
}
