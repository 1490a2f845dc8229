#include "server/work_file_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace brevanto::server {

WorkFileWriter::WorkFileWriter(int stop_fd)
    : stop_fd_(stop_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WorkFileWriter::~WorkFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WorkFileWriter::start(int fd, int64_t offset) {
  fd_ = fd;
  offset_ = offset;
  if (current_) {
    current_->fd = fd;
    current_->offset = offset;
    current_->used = 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = 0;
}

int WorkFileWriter::write_chunk(const Chunk& chunk) {
  size_t done = 0;
  while (done < chunk.used) {
    ssize_t n = ::pwrite(chunk.fd, chunk.bytes.get() + done, chunk.used - done,
                         static_cast<off_t>(chunk.offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void WorkFileWriter::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Chunk> chunk = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // After a failed write the rest of the file is not written: it is given up.
    bool skip = error_ != 0;
    lock.unlock();
    int error = skip ? 0 : write_chunk(*chunk);
    // A large file's chunk starts on its way to the disk at once, so that the
    // flush before the file counts as stored finds little left: a flush of
    // the whole file at its end would wait alone. Only a start (small files,
    // written by the channel, are left to the group's flush); the flush still
    // decides, so a failure here changes nothing.
    if (error == 0 && !skip)
      (void)::sync_file_range(chunk->fd, static_cast<off_t>(chunk->offset),
                              static_cast<off_t>(chunk->used), SYNC_FILE_RANGE_WRITE);
    lock.lock();
    busy_ = false;
    if (error != 0 && error_ == 0) error_ = error;
    chunk->used = 0;
    spare_.push_back(std::move(chunk));
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

bool WorkFileWriter::wait_written(std::unique_lock<std::mutex>& lock, bool stoppable) {
  lock.unlock();
  // A chunk that comes back between the unlock and the poll has already
  // made the eventfd readable: no wake-up is lost.
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, stoppable && stop_fd_ >= 0 ? 2 : 1, -1);
  } while (n < 0 && errno == EINTR);
  take_wake();
  lock.lock();
  return !(stoppable && (fds[1].revents & POLLIN));
}

void WorkFileWriter::flush() {
  if (!current_ || current_->used == 0) return;
  offset_ += static_cast<int64_t>(current_->used);
  if (!thread_.joinable() && wake_fd_ >= 0) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    // No thread: written here, as before there was one.
    int error = error_ == 0 ? write_chunk(*current_) : 0;
    if (error != 0) error_ = error;
    current_->used = 0;
    current_->offset = offset_;
    return;
  }
  queue_.push_back(std::move(current_));
  lock.unlock();
  queued_.notify_one();
}

char* WorkFileWriter::room(size_t size) {
  if (current_ && current_->used + size <= kChunkSize)
    return current_->bytes.get() + current_->used;
  flush();
  if (current_) return current_->bytes.get();  // written in place, empty again
  std::unique_lock<std::mutex> lock(mutex_);
  while (spare_.empty() && allocated_ >= static_cast<int>(kMaxChunks)) {
    if (!wait_written(lock, true)) {
      errno = ECANCELED;
      return nullptr;
    }
  }
  if (!spare_.empty()) {
    current_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    auto chunk = std::make_unique<Chunk>();
    chunk->bytes.reset(new (std::nothrow) char[kChunkSize]);
    if (!chunk->bytes) {
      errno = ENOMEM;
      return nullptr;
    }
    ++allocated_;
    current_ = std::move(chunk);
  }
  current_->fd = fd_;
  current_->offset = offset_;
  current_->used = 0;
  return current_->bytes.get();
}

void WorkFileWriter::add(size_t size) { current_->used += size; }

void WorkFileWriter::take_wake() {
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
}

int WorkFileWriter::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

int WorkFileWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle() && current_ && current_->used > 0) {
    // Nothing of the file is with the thread: the rest is written here.
    int error = error_ == 0 ? write_chunk(*current_) : 0;
    if (error != 0) error_ = error;
    offset_ += static_cast<int64_t>(current_->used);
    current_->used = 0;
    current_->offset = offset_;
    return error_;
  }
  lock.unlock();
  flush();
  lock.lock();
  while (!idle())
    if (!wait_written(lock, true)) return ECANCELED;
  return error_;
}

void WorkFileWriter::drop() {
  if (current_) current_->used = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto& chunk : queue_) {
    chunk->used = 0;
    spare_.push_back(std::move(chunk));
  }
  queue_.clear();
  while (busy_) wait_written(lock, false);
}

void WorkFileWriter::close() {
  finish();
  drop();
}

}  // namespace brevanto::server
