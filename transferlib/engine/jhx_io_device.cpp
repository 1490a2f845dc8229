/*
 * Forwards each device call to the engine's fs_ wrappers and hands back their result unchanged,
 * keeping no state of its own, so descriptors stay the caller's to close.
 */
#include "transferlib/engine/jhx_io_device.h"

#include <fcntl.h>

#include "engine/runtime/fs.h"

int XvqJhxIoDevice::open(const char* path, int flags, int mode) {
  // Without O_CREAT the wrapper gets mode 0 whatever the caller passed, so a stray value there has
  // no effect.
  return fs_open(path, flags, (flags & O_CREAT) ? mode : 0);
}

int XvqJhxIoDevice::openAt(int folder, const char* name, int flags, int mode) {
  return fs_open_at(folder, name, flags, (flags & O_CREAT) ? mode : 0);
}

ssize_t XvqJhxIoDevice::read(int fd, void* buffer, size_t size) {
  return fs_read(fd, buffer, size);
}

ssize_t XvqJhxIoDevice::write(int fd, const void* data, size_t length) {
  return fs_write(fd, data, length);
}

int XvqJhxIoDevice::stat(const char* path, xvq_stat* status) { return fs_stat_info(path, status); }

int XvqJhxIoDevice::truncate(int fd, double size) { return fs_ftruncate(fd, size); }

int XvqJhxIoDevice::close(int fd) { return fs_close(fd); }

double XvqJhxIoDevice::setFilePointer(int fd, struct evp_md_ctx_st* digest, double offset) {
  return fs_digest_to_offset(fd, digest, offset);
}

std::shared_ptr<brevanto::jhx_io_device> XvqJhxIoDeviceFactory::create() {
  return std::make_shared<XvqJhxIoDevice>();
}
