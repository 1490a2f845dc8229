/*
 * Opens files through track, which files an OpenFile under the device's descriptor; reads and
 * writes look it up, send the data through its chain piece by piece and advance its position, and
 * close finishes the chain. Without a chain maker, data passes straight to the device. The mutex
 * guards just the map, not a file's chain, buffer or position, so one descriptor must not be used
 * by two threads at once. The chain maker must be set before the first open, since a file opened
 * without it has no chain.
 */
#include "transferlib/engine/jhx_io_bridge.h"

#include <errno.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace brevanto {

jhx_io_bridge::jhx_io_bridge(std::shared_ptr<jhx_io_device> device) : device_(std::move(device)) {}

jhx_io_bridge::~jhx_io_bridge() = default;

// The shared pointer keeps the state alive for its user even if a close on another thread removes
// the entry.
std::shared_ptr<jhx_io_bridge::OpenFile> jhx_io_bridge::file(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : it->second;
}

// Always builds a new chain and seeks it from the start of the stream, so nothing of the old
// position lingers. At offset 0 a fresh chain already stands right and needs no seek.
void jhx_io_bridge::positionAt(OpenFile& file, double offset) {
  file.chain = chainMaker_();
  if (offset > 0) file.chain->seek(static_cast<std::uint64_t>(offset));
  file.position = offset;
}

int jhx_io_bridge::track(const std::function<int()>& open) {
  try {
    // Chain and buffer are made before the device opens the file, so a failure in making them
    // leaves no descriptor open.
    auto state = std::make_shared<OpenFile>();
    if (filtering()) {
      positionAt(*state, 0);
      state->buffer.resize(kWorkBufferSize);
    }
    const int fd = open();
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> lock(mutex_);
    files_[fd] = std::move(state);
    return fd;
  } catch (const std::exception&) {
    errno = EIO;
    return -1;
  }
}

int jhx_io_bridge::open(const char* path, int flags, int mode) {
  return track([&] { return device_->open(path, flags, mode); });
}

int jhx_io_bridge::openAt(int folder, const char* name, int flags, int mode) {
  return track([&] { return device_->openAt(folder, name, flags, mode); });
}

ssize_t jhx_io_bridge::read(int fd, void* buffer, size_t size) {
  const auto started = std::chrono::steady_clock::now();
  ssize_t result;
  try {
    std::shared_ptr<OpenFile> state = filtering() ? file(fd) : nullptr;
    if (!filtering()) {
      result = device_->read(fd, buffer, size);
    } else if (!state) {
      errno = EBADF;
      return -1;
    } else {
      auto* out = static_cast<unsigned char*>(buffer);
      size_t done = 0;
      while (done < size) {
        // A read of 100000 bytes asks the device for 65536 and then for 34464.
        const size_t want = std::min(size - done, kWorkBufferSize);
        const ssize_t n = device_->read(fd, state->buffer.data(), want);
        if (n < 0) return -1;
        if (n == 0) break;
        // position counts bytes taken from the file, while done counts bytes the chain handed
        // back, which is what the engine is told.
        state->position += static_cast<double>(n);
        done += static_cast<size_t>(
            state->chain->update(out + done, state->buffer.data(), static_cast<int>(n)));
        // A short read ends the loop with what has arrived instead of asking the device again.
        if (static_cast<size_t>(n) < want) break;
      }
      result = static_cast<ssize_t>(done);
    }
  } catch (const std::exception&) {
    errno = EIO;
    return -1;
  }
  const auto spent = std::chrono::steady_clock::now() - started;
  // The error returns above leave before this, so their time is not counted.
  readTime_ += std::chrono::duration_cast<std::chrono::microseconds>(spent).count();
  return result;
}

ssize_t jhx_io_bridge::write(int fd, const void* data, size_t length) {
  try {
    if (!filtering()) return device_->write(fd, data, length);
    std::shared_ptr<OpenFile> state = file(fd);
    if (!state) {
      errno = EBADF;
      return -1;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < length) {
      // The chain's output goes into the work buffer, so a piece is no larger than that buffer,
      // and the chain must not give back more than it was given.
      const size_t piece = std::min(length - done, kWorkBufferSize);
      const int m = state->chain->update(state->buffer.data(), in + done, static_cast<int>(piece));
      // The cipher has moved past these bytes: all of them must reach the
      // file, or the stream and the file no longer agree.
      for (size_t written = 0; written < static_cast<size_t>(m);) {
        const ssize_t w =
            device_->write(fd, state->buffer.data() + written, static_cast<size_t>(m) - written);
        // A device that takes nothing counts as a failure too; otherwise this loop would never
        // end.
        if (w <= 0) return -1;
        written += static_cast<size_t>(w);
        state->position += static_cast<double>(w);
      }
      done += piece;
    }
    return static_cast<ssize_t>(done);
  } catch (const std::exception&) {
    errno = EIO;
    return -1;
  }
}

int jhx_io_bridge::stat(const char* path, xvq_stat* status) { return device_->stat(path, status); }

int jhx_io_bridge::truncate(int fd, double size) { return device_->truncate(fd, size); }

int jhx_io_bridge::close(int fd) {
  std::shared_ptr<OpenFile> state;
  {
    // The entry goes before the device closes the file: once closed, the descriptor number can be
    // given to a file opened on another thread, and a later erase would remove that file's entry.
    // The lock is released before the chain and the device do their work, so other files need not
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(fd);
    if (it != files_.end()) {
      state = std::move(it->second);
      files_.erase(it);
    }
  }
  int leftOver = 0;
  try {
    if (state && state->chain) leftOver = state->chain->finalize(state->buffer.data());
  } catch (const std::exception&) {
    // A chain that throws at its end is treated like one with bytes left over, so close reports
    // failure.
    leftOver = 1;
  }
  // Runs whatever the chain's outcome, so the descriptor is released even when -1 is returned.
  const int closed = device_->close(fd);
  // Bytes the chain still held could no longer reach the engine.
  return leftOver > 0 ? -1 : closed;
}

double jhx_io_bridge::digestFiltered(int fd, OpenFile& state, struct evp_md_ctx_st* digest,
                                     double offset) {
  // Receives the chain's output, while the file's own work buffer holds the bytes just read.
  std::vector<unsigned char> turned(kWorkBufferSize);
  while (state.position < offset) {
    const double left = offset - state.position;
    // Compared as doubles first, so that only a distance below the buffer size is converted to
    // size_t.
    const size_t want =
        left < static_cast<double>(kWorkBufferSize) ? static_cast<size_t>(left) : kWorkBufferSize;
    const ssize_t n = device_->read(fd, state.buffer.data(), want);
    if (n < 0) return -1;
    if (n == 0) break;  // the file ends early: the digest covers up to its end
    const int m = state.chain->update(turned.data(), state.buffer.data(), static_cast<int>(n));
    if (m < 0 || EVP_DigestUpdate(digest, turned.data(), static_cast<size_t>(m)) != 1) {
      errno = EIO;
      return -1;
    }
    // Advanced only once the digest has taken the bytes, so the returned position tells how far it
    // covers.
    state.position += static_cast<double>(n);
  }
  return state.position;
}

double jhx_io_bridge::setFilePointer(int fd, struct evp_md_ctx_st* digest, double offset) {
  std::shared_ptr<OpenFile> state = filtering() ? file(fd) : nullptr;
  // Forward with a digest: the bytes as the peer stores them, not as the file holds them.
  if (state && digest && offset > state->position) {
    try {
      return digestFiltered(fd, *state, digest, offset);
    } catch (const std::exception&) {
      errno = EIO;
      return -1;
    }
  }
  // Handles moves without a digest, moves back or to the current position, and unfiltered files.
  // With a file at 500 and an offset of 200, the device moves first and a new chain is then set to
  // 200.
  const double reached = device_->setFilePointer(fd, digest, offset);
  // An unfiltered file has no chain to bring into line.
  if (!state) return reached;
  try {
    // The file may end before the offset: the stream follows the file.
    if (reached >= 0) positionAt(*state, reached);
  } catch (const std::exception&) {
    errno = EIO;
    return -1;
  }
  return reached;
}

}  // namespace brevanto
