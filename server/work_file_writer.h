#pragma once
// Received file data reaches its work file on a thread of its own, so that
// the data channel decrypts the next bytes while the last ones are written.
// Data goes over in chunks of 1 MiB, written in the order they were filled;
// at most four chunks exist per writer, which bounds a channel's memory and
// holds the channel back while the disk is slower than the network. A file
// is finished only once every byte of it is written. A file that fits in
// one chunk is written by the caller itself: a hand-over would cost more.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brevanto::server {

class WorkFileWriter {
 public:
  static constexpr size_t kChunkSize = 1 << 20;
  static constexpr size_t kMaxChunks = 4;

  // `stop_fd` (or -1) becomes readable when the server stops: waits end then.
  explicit WorkFileWriter(int stop_fd);
  // Drops what was not written yet; waits for a write under way.
  ~WorkFileWriter();
  WorkFileWriter(const WorkFileWriter&) = delete;
  WorkFileWriter& operator=(const WorkFileWriter&) = delete;

  // The next bytes added go to `fd` from `offset`. The previous file must be
  // finished or dropped; `fd` stays open until this one is too.
  void start(int fd, int64_t offset);
  // Room for `size` bytes (at most kChunkSize) after those added; waits for
  // a written chunk when all are in use. Null when the server stops meanwhile
  // (errno ECANCELED) or no chunk can be had (ENOMEM).
  char* room(size_t size);
  // The `size` bytes put at room() are the file's next.
  void add(size_t size);
  // Hands what was added to the thread without waiting: the channel calls it
  // before it waits for the network, so that what was received reaches the
  // disk (and a failing disk is heard of) without more data coming.
  void flush();
  // Readable when the thread has written a chunk (or failed to); reading it
  // is left to the writer.
  int wake_fd() const { return wake_fd_; }
  // Takes the wake-up of wake_fd() when the caller polled it.
  void take_wake();
  // The errno of the file's first failed write; 0 while none failed.
  int error() const;
  // Writes what is left of the file and waits until every byte is written:
  // 0, the errno of the first failed write, or ECANCELED when the server
  // stopped meanwhile.
  int finish();
  // Forgets what of the file was not written yet and waits for a write under
  // way: the file's descriptor may be closed afterwards.
  void drop();
  // Writes what was added (unless the server stops meanwhile) and then drops
  // the rest: a work file kept for a resume holds every byte received.
  void close();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    int fd = -1;
    int64_t offset = 0;
    size_t used = 0;
  };

  void work();
  // Writes a whole chunk at its offset: 0 or an errno.
  static int write_chunk(const Chunk& chunk);
  // Waits (until stop) for the thread to have written something; false when
  // the server stops.
  bool wait_written(std::unique_lock<std::mutex>& lock, bool stoppable);
  bool idle() const { return queue_.empty() && !busy_; }

  int stop_fd_;
  int fd_ = -1;
  int64_t offset_ = 0;  // where the current chunk's bytes go
  std::unique_ptr<Chunk> current_;
  int allocated_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // the thread has work or must stop
  std::deque<std::unique_ptr<Chunk>> queue_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  bool busy_ = false;  // the thread is writing a chunk taken from the queue
  int error_ = 0;
  bool stopping_ = false;
  int wake_fd_ = -1;  // readable when a chunk came back, for waits that watch stop_fd
  std::thread thread_;
};

}  // namespace brevanto::server
