#pragma once

#include <memory>

#include "transferlib/engine/jhx_io_bridge.h"

namespace brevanto {

// The engine's file-I/O table over a bridge: the bridge is the table's
// context, and the adapter keeps it alive as long as the session may call.
class jhx_io_adapter {
 public:
  explicit jhx_io_adapter(std::shared_ptr<jhx_io_bridge> bridge);

  const jhx_file_io_interface& table() const { return table_; }
  const std::shared_ptr<jhx_io_bridge>& bridge() const { return bridge_; }

  // The table's entries. A missing context fails the call with EINVAL rather
  // than throwing through the engine's threads.
  static int xvq_open_function(void* context, const char* path, int flags, ...);
  static int xvq_open_at(void* context, int folder, const char* name, int flags, ...);
  static ssize_t xvq_read(void* context, int fd, void* buffer, size_t size);
  static ssize_t xvq_write(void* context, int fd, const void* data, size_t length);
  static int xvq_fstat(void* context, const char* path, xvq_stat* status);
  static int xvq_truncate(void* context, int fd, double size);
  static int xvq_close(void* context, int fd);
  static double xvq_set_file_pointer(void* context, int fd, double offset,
                                     struct evp_md_ctx_st* digest);

 private:
  std::shared_ptr<jhx_io_bridge> bridge_;
  jhx_file_io_interface table_;
};

}  // namespace brevanto
