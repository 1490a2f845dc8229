#pragma once
// Uploaded files wait here until their bytes and their new name are on disk.
// A worker thread takes every file that has come meanwhile as one group:
// one syncfs per file system the group's folders lie on (a flush each for a
// few files) puts their bytes on disk, then each is renamed over its target
// and every folder is flushed once. A group costs about two disk commits per
// file system however many files it holds (a flush per file costs one each),
// and the data channel goes on receiving while it is flushed. A user's
// folder may span file systems (a mount inside the storage root): a syncfs
// of one does nothing for the others.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/user_storage.h"

namespace brevanto::server {

class StoreGroup {
 public:
  // A received work file, flushed and renamed over `leaf` in `folder`.
  struct Job {
    uint32_t sequence = 0;
    int64_t bytes = 0;
    std::shared_ptr<UniqueFd> folder;  // shared by the files of one folder
    std::string work_name;             // closed, written whole
    std::string leaf;
    bool checkpoint = false;  // "#chkpt_file#<leaf>" goes once the file is stored
    std::string shown;        // the name in messages
  };
  // A job's outcome: stored when `error` is empty.
  struct Done {
    uint32_t sequence = 0;
    int64_t bytes = 0;
    std::string shown;
    std::string error;
    // How its bytes went to disk: "fdatasync", or "syncfs of <major>:<minor>"
    // naming the file system flushed for it.
    std::string flushed;
  };

  StoreGroup();
  // Stores what is still queued (nobody hears of it any more), then stops.
  ~StoreGroup();
  StoreGroup(const StoreGroup&) = delete;
  StoreGroup& operator=(const StoreGroup&) = delete;

  // False when the worker could not be started: the caller stores itself.
  bool running() const { return wake_fd_ >= 0 && worker_.joinable(); }

  void add(Job job);
  // Readable while finished jobs wait to be taken.
  int wake_fd() const { return wake_fd_; }
  // Finished jobs, in the order they were added.
  std::vector<Done> take_done();
  // Without a system call: whether take_done would find something.
  bool has_done() const { return has_done_.load(std::memory_order_acquire); }
  // Jobs added and not yet taken back through take_done.
  size_t outstanding() const;

  // Stores one group on the calling thread, as the worker does.
  static std::vector<Done> store(std::vector<Job>& jobs);

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<Job> queue_;
  std::vector<Done> done_;
  size_t outstanding_ = 0;
  std::atomic<bool> has_done_{false};
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::thread worker_;
};

}  // namespace brevanto::server
