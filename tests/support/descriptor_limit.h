#pragma once
// While the object lives, the process may open only `spare` descriptors
// more than it holds (RLIMIT_NOFILE bounds the numbers a new descriptor may
// take, and the lowest free ones are taken first). Header only.

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <set>
#include <stdexcept>

namespace brevanto::test {

class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t spare) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    std::set<rlim_t> open = open_descriptors();
    rlim_t limit = 0;
    for (rlim_t free = 0; free < spare; ++limit)
      if (open.count(limit) == 0) ++free;
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  static std::set<rlim_t> open_descriptors() {
    std::set<rlim_t> open;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) throw std::runtime_error("cannot list /proc/self/fd");
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const long fd = strtol(entry->d_name, nullptr, 10);
      if (fd != own) open.insert(static_cast<rlim_t>(fd));
    }
    closedir(dir);
    return open;
  }

  rlimit saved_{};
};

}  // namespace brevanto::test
