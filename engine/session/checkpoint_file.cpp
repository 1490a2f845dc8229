// Checkpoint record, in host byte order (it never leaves this machine):
// clang-format off
//   offset  width  content
//   0       4      descriptor device number
//   4       4      not used (not compared)
//   8       8      descriptor modification time
//   16      8      descriptor size (IEEE double)
//   24      8      descriptor inode number (IEEE double)
//   32      4      descriptor spare value
//   36      1024   work file path, NUL-terminated
//   1060    4      not used
// clang-format on

#include "engine/session/checkpoint_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "engine/runtime/fs.h"

enum {
  AT_DEVICE = 0,
  AT_TIME = 8,
  AT_SIZE = 16,
  AT_INODE = 24,
  AT_SPARE = 32,
  AT_PATH = 36,
  PATH_ROOM = 1024,
};

static void put_fields(unsigned char* record, const file_descriptor* d) {
  int32_t device = d->device;
  int64_t time = d->modification_time;
  double size = d->size;
  double inode = d->inode;
  int32_t spare = d->spare;
  memcpy(record + AT_DEVICE, &device, 4);
  memcpy(record + AT_TIME, &time, 8);
  memcpy(record + AT_SIZE, &size, 8);
  memcpy(record + AT_INODE, &inode, 8);
  memcpy(record + AT_SPARE, &spare, 4);
}

// One open of `name` in `folder`, never through a link.
static int open_record(int folder, const char* name, int flags) {
  return fs_open_at(folder, name, flags | O_NOFOLLOW, 0600);
}

int checkpoint_file_write(int folder, const char* name, const file_descriptor* d,
                          const char* work_path) {
  unsigned char record[CHECKPOINT_RECORD_SIZE] = {};
  put_fields(record, d);
  snprintf((char*)record + AT_PATH, PATH_ROOM, "%s", work_path);
  int fd = open_record(folder, name, O_CREAT | O_RDWR | O_TRUNC);
  if (fd < 0) return -1;
  ssize_t written = fs_write(fd, record, sizeof record);
  int error = errno;
  int closed = fs_close(fd);
  if (written == (ssize_t)sizeof record && closed == 0) return 0;
  if (written == (ssize_t)sizeof record) error = errno;
  if (written >= 0 && written != (ssize_t)sizeof record) error = EIO;
  unlinkat(folder, name, 0);
  errno = error;
  return -1;
}

int checkpoint_file_matches(int folder, const char* name, const file_descriptor* d,
                            char* work_path, size_t size) {
  int fd = open_record(folder, name, O_RDONLY);
  if (fd < 0) return 0;
  unsigned char record[CHECKPOINT_RECORD_SIZE] = {};
  size_t got = 0;
  while (got < sizeof record) {
    ssize_t n = fs_read(fd, record + got, sizeof record - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  fs_close(fd);
  if (got < CHECKPOINT_MIN_VALID) return 0;
  unsigned char expected[AT_PATH] = {};
  put_fields(expected, d);
  if (memcmp(record + AT_DEVICE, expected + AT_DEVICE, 4) != 0 ||
      memcmp(record + AT_TIME, expected + AT_TIME, AT_PATH - AT_TIME) != 0)
    return 0;
  size_t length = strnlen((const char*)record + AT_PATH, got - AT_PATH);
  if (length == got - AT_PATH || length == 0) return 0;  // no terminated path
  snprintf(work_path, size, "%s", (const char*)record + AT_PATH);
  return 1;
}
