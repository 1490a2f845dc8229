#include "server/store_group.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

namespace brevanto::server {

namespace {
// Groups up to this size are flushed file by file: syncfs would also wait
// for whatever else the file system has to write.
constexpr size_t kFlushEach = 4;
}  // namespace

StoreGroup::StoreGroup() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) return;
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // running() says so; the caller stores its files itself.
  }
}

StoreGroup::~StoreGroup() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  added_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StoreGroup::add(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    ++outstanding_;
  }
  added_.notify_one();
}

std::vector<StoreGroup::Done> StoreGroup::take_done() {
  uint64_t count = 0;
  if (::read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN) count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Done> done;
  done.swap(done_);
  has_done_.store(false, std::memory_order_release);
  outstanding_ -= done.size();
  return done;
}

size_t StoreGroup::outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_;
}

void StoreGroup::work() {
  for (;;) {
    std::vector<Job> jobs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      added_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      jobs.swap(queue_);
    }
    std::vector<Done> done = store(jobs);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Done& d : done) done_.push_back(std::move(d));
      has_done_.store(true, std::memory_order_release);
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

std::vector<StoreGroup::Done> StoreGroup::store(std::vector<Job>& jobs) {
  std::vector<Done> done(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    done[i].sequence = jobs[i].sequence;
    done[i].bytes = jobs[i].bytes;
    done[i].shown = jobs[i].shown;
  }
  // The bytes are on disk before any name changes: a crash leaves the old
  // target or the whole new file, never a part. A few files are flushed
  // each; a larger group with one syncfs, which commits once for all.
  if (jobs.size() > kFlushEach && ::syncfs(jobs.front().folder->get()) != 0) {
    std::string why = std::strerror(errno);
    for (Done& d : done) d.error = "Error closing file '" + d.shown + "': " + why;
    return done;
  }
  std::map<const UniqueFd*, std::vector<size_t>> folders;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    int folder = job.folder->get();
    if (jobs.size() <= kFlushEach) {
      UniqueFd work(::openat(folder, job.work_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!work || ::fdatasync(work.get()) != 0) {
        done[i].error = "Error closing file '" + job.shown + "': " + std::strerror(errno);
        continue;
      }
    }
    if (::renameat(folder, job.work_name.c_str(), folder, job.leaf.c_str()) != 0) {
      done[i].error = "Error renaming work file to '" + job.shown + "': " + std::strerror(errno);
      continue;
    }
    if (job.checkpoint) ::unlinkat(folder, (kCheckpointMarker + job.leaf).c_str(), 0);
    folders[job.folder.get()].push_back(i);
  }
  // The new names on disk: one flush per folder.
  for (auto& [folder, members] : folders) {
    if (::fsync(folder->get()) == 0) continue;
    std::string why = std::strerror(errno);
    for (size_t i : members) done[i].error = "Error storing file '" + jobs[i].shown + "': " + why;
  }
  return done;
}

}  // namespace brevanto::server
