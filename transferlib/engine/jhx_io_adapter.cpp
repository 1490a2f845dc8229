/*
 * Lets the engine's C-style file table call a C++ bridge. The constructor fills the table with
 * static functions and stores the bridge's raw pointer as the context; each function casts the
 * context back, forwards its arguments and returns the bridge's result unchanged.
 */
#include "transferlib/engine/jhx_io_adapter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

namespace brevanto {
namespace {

// Sets errno for a null context, so that the table's functions need only return -1.
jhx_io_bridge* bridgeOf(void* context) {
  if (!context) errno = EINVAL;
  return static_cast<jhx_io_bridge*>(context);
}

}  // namespace

jhx_io_adapter::jhx_io_adapter(std::shared_ptr<jhx_io_bridge> bridge) : bridge_(std::move(bridge)) {
  // The table borrows this pointer while bridge_ owns the object, so a copy of the table works
  // only as long as something still holds the bridge.
  table_.context = bridge_.get();
  table_.xvq_open_function = xvq_open_function;
  table_.xvq_read = xvq_read;
  table_.xvq_write = xvq_write;
  table_.xvq_fstat = xvq_fstat;
  table_.xvq_truncate = xvq_truncate;
  table_.xvq_close = xvq_close;
  table_.xvq_set_file_pointer = xvq_set_file_pointer;
  table_.xvq_open_at = xvq_open_at;
}

int jhx_io_adapter::xvq_open_function(void* context, const char* path, int flags, ...) {
  jhx_io_bridge* bridge = bridgeOf(context);
  if (!bridge) return -1;
  int mode;
  // mode has no value until this macro sets it, so it must run before the bridge is called.
  XVQ_OPEN_MODE(flags, mode);
  return bridge->open(path, flags, mode);
}

int jhx_io_adapter::xvq_open_at(void* context, int folder, const char* name, int flags, ...) {
  jhx_io_bridge* bridge = bridgeOf(context);
  if (!bridge) return -1;
  int mode;
  XVQ_OPEN_MODE(flags, mode);
  return bridge->openAt(folder, name, flags, mode);
}

ssize_t jhx_io_adapter::xvq_read(void* context, int fd, void* buffer, size_t size) {
  jhx_io_bridge* bridge = bridgeOf(context);
  return bridge ? bridge->read(fd, buffer, size) : -1;
}

ssize_t jhx_io_adapter::xvq_write(void* context, int fd, const void* data, size_t length) {
  jhx_io_bridge* bridge = bridgeOf(context);
  return bridge ? bridge->write(fd, data, length) : -1;
}

// Takes a path rather than a descriptor, despite its name, and so needs no open file.
int jhx_io_adapter::xvq_fstat(void* context, const char* path, xvq_stat* status) {
  jhx_io_bridge* bridge = bridgeOf(context);
  return bridge ? bridge->stat(path, status) : -1;
}

int jhx_io_adapter::xvq_truncate(void* context, int fd, double size) {
  jhx_io_bridge* bridge = bridgeOf(context);
  return bridge ? bridge->truncate(fd, size) : -1;
}

int jhx_io_adapter::xvq_close(void* context, int fd) {
  jhx_io_bridge* bridge = bridgeOf(context);
  return bridge ? bridge->close(fd) : -1;
}

// The table passes the offset before the digest and the bridge takes them the other way round, so
// they change places here. The position comes back as a double, with -1 for failure.
double jhx_io_adapter::xvq_set_file_pointer(void* context, int fd, double offset,
                                            struct evp_md_ctx_st* digest) {
  jhx_io_bridge* bridge = bridgeOf(context);
  return bridge ? bridge->setFilePointer(fd, digest, offset) : -1;
}

}  // namespace brevanto
