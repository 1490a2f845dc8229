#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "transferlib/basic_filter.h"
#include "transferlib/engine/jhx_io_device.h"

namespace brevanto {

// Runs the engine's file data through a filter chain on its way between the
// engine and the device. Every open file has its own chain and work buffer,
// so files open at the same time on the engine's send and receive threads
// never share cipher state; a chain always stands at the file's position, so
// a resume at any byte gives the bytes of a straight run. The resume check's
// digest covers the bytes as the chain turns them: the peer holds those.
class jhx_io_bridge {
 public:
  static constexpr size_t kWorkBufferSize = 65536;
  // Makes a fresh chain at the start of a stream; none means no filtering.
  using ChainMaker = std::function<std::shared_ptr<crypto::basic_filter>()>;

  explicit jhx_io_bridge(std::shared_ptr<jhx_io_device> device);
  virtual ~jhx_io_bridge();

  void setChainMaker(ChainMaker maker) { chainMaker_ = std::move(maker); }
  bool filtering() const { return static_cast<bool>(chainMaker_); }

  int open(const char* path, int flags, int mode);
  int openAt(int folder, const char* name, int flags, int mode);
  ssize_t read(int fd, void* buffer, size_t size);
  ssize_t write(int fd, const void* data, size_t length);
  int stat(const char* path, xvq_stat* status);
  int truncate(int fd, double size);
  int close(int fd);
  double setFilePointer(int fd, struct evp_md_ctx_st* digest, double offset);

  // Microseconds spent in reads, cipher work included.
  int64_t getReadTime() const { return readTime_.load(); }

 private:
  struct OpenFile {
    std::shared_ptr<crypto::basic_filter> chain;
    std::vector<unsigned char> buffer;
    double position = 0;  // of the file and of its chain
  };
  // A chain for a file the device opens with `open` (the device's descriptor or -1).
  int track(const std::function<int()>& open);
  std::shared_ptr<OpenFile> file(int fd);
  void positionAt(OpenFile& file, double offset);
  // Moves a filtered file forward to offset, digesting the bytes as the
  // chain turns them: what the peer stores. The position reached or -1.
  double digestFiltered(int fd, OpenFile& file, struct evp_md_ctx_st* digest, double offset);

  std::shared_ptr<jhx_io_device> device_;
  ChainMaker chainMaker_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<OpenFile>> files_;
  std::atomic<int64_t> readTime_{0};
};

}  // namespace brevanto
