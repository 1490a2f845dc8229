/*
 * Saves errno around close, whose own result is dropped.
 */
#include "engine/runtime/fd.h"

#include <errno.h>
#include <unistd.h>

void fd_close_keep_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}
