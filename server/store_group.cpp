#include "server/store_group.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

namespace {

std::string device_text(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Puts the bytes of a larger group on disk: one syncfs per file system its
// folders lie on. A failure fails the files of that file system alone.
void sync_file_systems(std::vector<StoreGroup::Job>& jobs, std::vector<StoreGroup::Done>& done) {
  std::map<dev_t, std::string> synced;  // device -> error text, empty when flushed
  for (size_t i = 0; i < jobs.size(); ++i) {
    int folder = jobs[i].folder->get();
    struct stat st;
    if (::fstat(folder, &st) != 0) {
      done[i].error = "Error closing file '" + done[i].shown + "': " + std::strerror(errno);
      continue;
    }
    auto [at, fresh] = synced.try_emplace(st.st_dev);
    if (fresh && ::syncfs(folder) != 0) at->second = std::strerror(errno);
    if (!at->second.empty())
      done[i].error = "Error closing file '" + done[i].shown + "': " + at->second;
    else
      done[i].flushed = "syncfs of " + device_text(st.st_dev);
  }
}

}  // namespace

std::vector<StoreGroup::Done> StoreGroup::store(std::vector<Job>& jobs) {
  std::vector<Done> done(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    done[i].sequence = jobs[i].sequence;
    done[i].bytes = jobs[i].bytes;
    done[i].shown = jobs[i].shown;
  }
  // The bytes are on disk before any name changes: a crash leaves the old
  // target or the whole new file, never a part. A few files are flushed
  // each; a larger group with a syncfs per file system, which commits once
  // for all of its files there.
  const bool each = jobs.size() <= kFlushEach;
  if (!each) sync_file_systems(jobs, done);
  std::map<const UniqueFd*, std::vector<size_t>> folders;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (!done[i].error.empty()) continue;
    int folder = job.folder->get();
    if (each) {
      UniqueFd work(::openat(folder, job.work_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!work || ::fdatasync(work.get()) != 0) {
        done[i].error = "Error closing file '" + job.shown + "': " + std::strerror(errno);
        continue;
      }
      done[i].flushed = "fdatasync";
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
