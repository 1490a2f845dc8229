#pragma once

#include <memory>

#include "engine/session/session.h"

namespace brevanto {

// The plain file-system calls under the engine's file-I/O table; sizes and
// offsets are doubles because the table passes them so.
class jhx_io_device {
 public:
  virtual ~jhx_io_device() = default;
  // mode is used only with O_CREAT.
  virtual int open(const char* path, int flags, int mode) = 0;
  // `name` inside the open folder `folder`, with open's flags and mode.
  virtual int openAt(int folder, const char* name, int flags, int mode) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, size_t length) = 0;
  virtual int stat(const char* path, xvq_stat* status) = 0;
  virtual int truncate(int fd, double size) = 0;
  virtual int close(int fd) = 0;
  // Moves to offset, feeding the bytes passed over into the digest when one is
  // given; the position reached or -1.
  virtual double setFilePointer(int fd, struct evp_md_ctx_st* digest, double offset) = 0;
};

class jhx_io_device_factory {
 public:
  virtual ~jhx_io_device_factory() = default;
  virtual std::shared_ptr<jhx_io_device> create() = 0;
};

}  // namespace brevanto

// The device over the engine's own file-system wrappers.
class XvqJhxIoDevice : public brevanto::jhx_io_device {
 public:
  int open(const char* path, int flags, int mode) override;
  int openAt(int folder, const char* name, int flags, int mode) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  ssize_t write(int fd, const void* data, size_t length) override;
  int stat(const char* path, xvq_stat* status) override;
  int truncate(int fd, double size) override;
  int close(int fd) override;
  double setFilePointer(int fd, struct evp_md_ctx_st* digest, double offset) override;
};

class XvqJhxIoDeviceFactory : public brevanto::jhx_io_device_factory {
 public:
  std::shared_ptr<brevanto::jhx_io_device> create() override;
};
