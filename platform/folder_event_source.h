#pragma once
// The kernel's report of changes inside folders, as the folder monitor reads
// it: watches on single folders (not their subfolders) and a stream of
// events naming the watched folder and the entry that changed. The interface
// is the monitor's; openInotifySource backs it with inotify, and tests wrap
// that to hold events back or to lose them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One change in a watched folder, as inotify reports it.
struct FolderEvent {
  int watch = -1;            // the folder's watch; -1 for a queue overflow
  std::uint32_t mask = 0;    // IN_* bits
  std::uint32_t cookie = 0;  // pairs the two halves of a rename
  std::string name;          // the entry; empty for the watched folder itself
};

class FolderEventSource {
 public:
  enum class Wait { events, timeout, woken };

  virtual ~FolderEventSource() = default;

  // Starts watching one folder for the IN_* events of `mask`; the watch, or a
  // negative errno (-ENOSPC once the user's watches are used up). Watching a
  // folder twice gives its existing watch.
  virtual int addWatch(const std::string& folder, std::uint32_t mask) = 0;
  virtual void removeWatch(int watch) = 0;

  // Waits up to `timeoutMs` (-1: without a bound) for events and appends
  // what arrived. `events` may come back empty (a signal interrupted the
  // wait). Once wake() was called every wait returns `woken` at once.
  virtual Wait wait(std::vector<FolderEvent>& events, int timeoutMs) = 0;
  // Ends the current and every later wait; from any thread.
  virtual void wake() = 0;
};

// Throws std::system_error when the kernel refuses an inotify instance
// (fs.inotify.max_user_instances reached).
std::unique_ptr<FolderEventSource> openInotifySource();

}  // namespace platform
