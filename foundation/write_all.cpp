/*
 * Writes a whole buffer to a file descriptor, resuming after short writes and interrupted calls; a
 * result below data.size() means failure, with errno set.
 */
#include "foundation/fileops/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace fileops {

std::size_t writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress: do not spin
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace fileops
