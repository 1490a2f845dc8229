#include "user/autodelivery/linux_file_monitor.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace file_event_flag;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A list gathered over the gather window goes out at this size anyway.
constexpr size_t kMostEventsPerList = 8192;

// "/a/b/" and "/a/b" name one folder; entries are joined with one "/".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

bool isUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' &&
         path.compare(0, folder.size(), folder) == 0;
}

// The keys of an ordered map or set that are `folder` or lie below it.
template <typename Ordered, typename KeyOf>
std::vector<std::string> treeKeys(const Ordered& ordered, const std::string& folder, KeyOf keyOf) {
  std::vector<std::string> keys;
  if (ordered.count(folder) != 0) keys.push_back(folder);
  // Everything below "f" sorts together from "f/" on.
  const std::string below = folder + "/";
  for (auto it = ordered.lower_bound(below); it != ordered.end(); ++it) {
    const std::string& key = keyOf(*it);
    if (key.compare(0, below.size(), below) != 0) break;
    keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> treeKeys(const std::map<std::string, int>& watches,
                                  const std::string& folder) {
  return treeKeys(watches, folder,
                  [](const auto& entry) -> const std::string& { return entry.first; });
}

std::vector<std::string> treeKeys(const std::set<std::string>& folders, const std::string& folder) {
  return treeKeys(folders, folder,
                  [](const std::string& key) -> const std::string& { return key; });
}

// Appends events to a list, leaving out one that repeats the last event of
// its path (a burst of writes to one file).
class Reporter {
 public:
  explicit Reporter(FileEventList& out) : out_(out) {}
  void operator()(const std::string& path, unsigned flags) {
    auto [last, added] = last_.try_emplace(path, flags);
    if (!added) {
      if (last->second == flags) return;
      last->second = flags;
    }
    out_.emplace_back(fileops::FilePath(path), flags);
  }

 private:
  FileEventList& out_;
  std::unordered_map<std::string, unsigned> last_;
};

// The watches of one monitor run and the tree they cover. Lives on the
// monitor's thread and builds the lists of events it reports.
class FolderWatch {
 public:
  FolderWatch(platform::FolderEventSource& source, std::string root,
              std::chrono::milliseconds rescanPeriod, std::shared_ptr<logger::logger> log)
      : source_(source),
        root_(std::move(root)),
        rescanPeriod_(rescanPeriod),
        log_(std::move(log)) {}

  // Watches the tree; with `found`, also reports everything in it. False
  // when the folder itself cannot be watched; with `waitForRoot`, a folder
  // that is not there is waited for instead.
  bool start(FileEventList* found, bool waitForRoot) {
    const int watch = source_.addWatch(root_, kWatchMask);
    if (watch == -ENOENT && waitForRoot) {
      rootGone();
      return true;
    }
    if (watch < 0 && watch != -ENOSPC) {
      if (log_->isEnabled(logger::ERROR))
        log_->error("Cannot watch folder '", root_, "': ", std::strerror(-watch));
      return false;
    }
    FileEventList ignored;
    Reporter report(found != nullptr ? *found : ignored);
    watchRoot(watch);
    watchTree(root_, found != nullptr ? &report : nullptr);
    return true;
  }

  bool hasUnwatched() const { return rootMissing_ || !unwatched_.empty(); }

  // Turns what the kernel reported into the monitor's events.
  void translate(const std::vector<platform::FolderEvent>& events, FileEventList& out) {
    Reporter report(out);
    for (size_t i = 0; i < events.size(); ++i) {
      const platform::FolderEvent& event = events[i];
      if (event.mask & IN_Q_OVERFLOW) {
        if (log_->isEnabled(logger::WARN)) {
          log_->warn("The system dropped file events of '", root_,
                     "': looking through the whole folder");
        }
        report(root_, LinuxFileMonitor::eventFlags(event.mask));
        rescanAll(report);
        continue;
      }
      auto found = paths_.find(event.watch);
      if (found == paths_.end()) continue;  // a watch given up already
      if (event.mask & IN_IGNORED) {
        forget(event.watch);
        if (event.watch == rootWatch_) rootGone();
        continue;
      }
      if (event.name.empty()) {
        // A folder's own events: its parent reports them, except for the
        // root, whose own changes are not tracked.
        if (event.watch == rootWatch_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) &&
            log_->isEnabled(logger::WARN)) {
          log_->warn("The watched folder has gone: ", root_);
        }
        continue;
      }
      const std::string path = join(found->second, event.name);
      report(path, LinuxFileMonitor::eventFlags(event.mask));
      if (event.mask & IN_ISDIR) followFolder(events, i, path, report);
    }
  }

  // Looks through the folders without a watch, and tries to watch them.
  void rescanUnwatched(FileEventList& out) {
    Reporter report(out);
    if (rootMissing_) {
      const int watch = source_.addWatch(root_, kWatchMask);
      if (watch < 0 && watch != -ENOSPC) return;  // not back yet
      rootMissing_ = false;
      unwatched_.clear();  // what was below the old folder
      if (log_->isEnabled(logger::INFO)) log_->info("The watched folder is back: ", root_);
      watchRoot(watch);
      // Everything in it is new to this run.
      watchTree(root_, &report);
      return;
    }
    std::set<std::string> folders;
    folders.swap(unwatched_);
    std::string covered;  // the last folder looked through with its subtree
    for (const std::string& folder : folders) {
      if (!covered.empty() && isUnder(folder, covered)) continue;
      std::error_code error;
      if (!fs::is_directory(fs::symlink_status(folder, error))) continue;  // gone
      watchFolder(folder);
      watchTree(folder, &report);
      covered = folder;
    }
    if (unwatched_.empty() && limitReported_) {
      limitReported_ = false;
      if (log_->isEnabled(logger::INFO)) log_->info("Every folder of ", root_, " is watched again");
    }
  }

 private:
  // The folder itself went (deleted, unmounted) or is not there yet: it is
  // looked for with the unwatched folders, and watched and looked through
  // once it is back, so a folder made again is not left unwatched.
  void rootGone() {
    if (!rootMissing_ && log_->isEnabled(logger::WARN)) {
      log_->warn("The watched folder is not there: ", root_, "; looking for it every ",
                 std::chrono::duration_cast<std::chrono::seconds>(rescanPeriod_).count(),
                 " seconds");
    }
    rootWatch_ = -1;
    rootMissing_ = true;
  }

  void watchRoot(int watch) {
    if (watch >= 0) {
      rootWatch_ = watch;
      remember(watch, root_);
    } else {
      noteUnwatched(root_);
    }
  }

  // Events were lost: every folder is watched again and everything reported.
  void rescanAll(Reporter& report) {
    auto old = std::move(paths_);
    paths_.clear();
    watches_.clear();
    unwatched_.clear();
    movingFrom_.clear();
    const int watch = source_.addWatch(root_, kWatchMask);
    if (watch >= 0 || watch == -ENOSPC) {
      watchRoot(watch);
    } else {
      rootGone();
    }
    watchTree(root_, &report);
    // Watches of folders that left the tree meanwhile.
    for (const auto& [stale, path] : old) {
      if (paths_.count(stale) == 0) source_.removeWatch(stale);
    }
  }

  // Keeps the watches in step with a folder that was created, moved or
  // deleted; event `index` of `events` reported it.
  void followFolder(const std::vector<platform::FolderEvent>& events, size_t index,
                    const std::string& path, Reporter& report) {
    const platform::FolderEvent& event = events[index];
    if (event.mask & IN_CREATE) {
      watchNew(path, report);
    } else if (event.mask & IN_MOVED_FROM) {
      if (movedInside(events, index)) {
        movingFrom_[event.cookie] = path;
      } else {
        unwatchTree(path, true);  // moved out: its watches would go on reporting
      }
    } else if (event.mask & IN_MOVED_TO) {
      auto from = movingFrom_.find(event.cookie);
      if (from != movingFrom_.end()) {
        renameTree(from->second, path);
        movingFrom_.erase(from);
      } else {
        watchNew(path, report);  // moved in from outside the tree
      }
    } else if (event.mask & IN_DELETE) {
      unwatchTree(path, false);
    }
  }

  // A folder moved out is told from one renamed inside the tree by the
  // second half of the rename, which the kernel queues right behind the
  // first. Should a read end between the two halves, the folder is taken
  // as moved out and then in: watched afresh and looked through.
  static bool movedInside(const std::vector<platform::FolderEvent>& events, size_t index) {
    for (size_t j = index + 1; j < events.size(); ++j) {
      if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == events[index].cookie) return true;
    }
    return false;
  }

  // A folder new to the tree: watched first, then looked through, so that
  // nothing made in it falls between the two.
  void watchNew(const std::string& folder, Reporter& report) {
    watchFolder(folder);
    watchTree(folder, &report);
  }

  void watchFolder(const std::string& folder) {
    const int watch = source_.addWatch(folder, kWatchMask);
    if (watch >= 0) {
      remember(watch, folder);
    } else if (watch == -ENOSPC) {
      noteUnwatched(folder);
    } else if (log_->isEnabled(logger::DEBUG)) {
      log_->debug("Cannot watch folder '", folder, "': ", std::strerror(-watch));
    }
  }

  // Watches every folder below `top` (not following links); with `report`,
  // reports every entry below it as created.
  void watchTree(const std::string& top, Reporter* report) {
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end;
           it.increment(error)) {
        std::error_code typeError;
        const bool isFolder = it->symlink_status(typeError).type() == fs::file_type::directory;
        const std::string path = join(folder, it->path().filename().string());
        if (report != nullptr) (*report)(path, kItemCreated | (isFolder ? kItemIsDir : 0));
        if (!isFolder) continue;
        watchFolder(path);
        folders.push_back(path);
      }
    }
  }

  void remember(int watch, const std::string& folder) {
    auto old = paths_.find(watch);
    if (old != paths_.end() && old->second != folder) watches_.erase(old->second);
    paths_[watch] = folder;
    watches_[folder] = watch;
    unwatched_.erase(folder);
  }

  void forget(int watch) {
    auto found = paths_.find(watch);
    if (found == paths_.end()) return;
    auto named = watches_.find(found->second);
    if (named != watches_.end() && named->second == watch) watches_.erase(named);
    paths_.erase(found);
  }

  void noteUnwatched(const std::string& folder) {
    if (!limitReported_ && log_->isEnabled(logger::WARN)) {
      log_->warn(
          "Cannot watch folder '", folder,
          "': the user's inotify watches are used up (fs.inotify.max_user_watches); folders without a "
          "watch are looked through every ",
          std::chrono::duration_cast<std::chrono::seconds>(rescanPeriod_).count(), " seconds");
    }
    limitReported_ = true;
    unwatched_.insert(folder);
  }

  // A folder left the tree: its watches and those below it are dropped
  // (with `remove`, also given back to the kernel, which would go on
  // watching a folder that still exists elsewhere).
  void unwatchTree(const std::string& folder, bool remove) {
    for (const std::string& path : treeKeys(watches_, folder)) {
      const int watch = watches_[path];
      if (remove) source_.removeWatch(watch);
      paths_.erase(watch);
      watches_.erase(path);
    }
    for (const std::string& path : treeKeys(unwatched_, folder)) unwatched_.erase(path);
  }

  // A folder renamed inside the tree: its watches go on under the new name.
  void renameTree(const std::string& from, const std::string& to) {
    for (const std::string& path : treeKeys(watches_, from)) {
      const int watch = watches_[path];
      watches_.erase(path);
      const std::string renamed = to + path.substr(from.size());
      watches_[renamed] = watch;
      paths_[watch] = renamed;
    }
    for (const std::string& path : treeKeys(unwatched_, from)) {
      unwatched_.erase(path);
      unwatched_.insert(to + path.substr(from.size()));
    }
  }

  platform::FolderEventSource& source_;
  const std::string root_;
  const std::chrono::milliseconds rescanPeriod_;
  std::shared_ptr<logger::logger> log_;
  int rootWatch_ = -1;
  bool rootMissing_ = false;                    // the folder itself has no watch: looked for
  std::unordered_map<int, std::string> paths_;  // watch -> folder
  std::map<std::string, int> watches_;          // folder -> watch, ordered for subtrees
  std::set<std::string> unwatched_;             // folders without a watch (limit reached)
  bool limitReported_ = false;
  std::unordered_map<std::uint32_t, std::string> movingFrom_;  // cookie -> old path
};

}  // namespace

unsigned LinuxFileMonitor::eventFlags(std::uint32_t mask) {
  unsigned flags = 0;
  if (mask & IN_Q_OVERFLOW) flags |= kMustScanSubDirs | kUserDropped;
  if (mask & IN_CREATE) flags |= kItemCreated;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) flags |= kItemRemoved;
  if (mask & IN_ATTRIB) flags |= kItemInodeMetaMod;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= kItemRenamed;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= kItemModified;
  if (mask & IN_ISDIR) flags |= kItemIsDir;
  return flags;
}

LinuxFileMonitor::LinuxFileMonitor(std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool,
                                   SourceFactory openSource,
                                   std::chrono::milliseconds unwatchedRescan)
    : FileMonitor(std::move(signalPool)),
      openSource_(std::move(openSource)),
      unwatchedRescan_(unwatchedRescan) {}

LinuxFileMonitor::~LinuxFileMonitor() {
  std::lock_guard<std::mutex> control(controlMutex_);
  stopRunning();
}

void LinuxFileMonitor::start(const std::string& folder) {
  if (folder.empty()) {
    if (log_->isEnabled(logger::ERROR)) log_->error("Missing folder path");
    return;
  }
  std::lock_guard<std::mutex> control(controlMutex_);
  if (monitorThread_.joinable()) {
    if (log_->isEnabled(logger::INFO))
      log_->info("Restarting file monitor for folder: ", folder_.toString());
    stopRunning();
  }
  folder_ = fileops::FilePath(folder);
  if (log_->isEnabled(logger::INFO)) log_->info("Starting file monitor for folder: ", folder);
  try {
    source_ = openSource_();
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::ERROR)) {
      log_->error("Could not start event monitor for folder: ", folder, " (", e.what(), ")");
    }
    return;
  }
  const bool reportAll = startedBefore_ || reportExisting_;
  // A later start (the network came back) waits for a folder that is not
  // there yet; a first start reports it missing.
  const bool waitForRoot = startedBefore_;
  reportExisting_ = false;
  startedBefore_ = true;
  try {
    monitorThread_ =
        std::thread([this, source = source_.get(), root = withoutTrailingSlash(folder), reportAll,
                     waitForRoot] { runMonitor(*source, root, reportAll, waitForRoot); });
  } catch (...) {
    source_.reset();
    throw;
  }
}

void LinuxFileMonitor::stop() {
  std::lock_guard<std::mutex> control(controlMutex_);
  if (log_->isEnabled(logger::INFO))
    log_->info("Stopping file monitor for folder: ", folder_.toString());
  stopRunning();
  if (log_->isEnabled(logger::INFO))
    log_->info("Stopped file monitor for folder: ", folder_.toString());
}

void LinuxFileMonitor::stopRunning() {
  if (source_) {
    // Also ends a thread that has not begun to wait yet: the wake is kept.
    stopping_ = true;
    source_->wake();
  }
  if (monitorThread_.joinable()) monitorThread_.join();
  source_.reset();
  stopping_ = false;
}

void LinuxFileMonitor::runMonitor(platform::FolderEventSource& source, const std::string& root,
                                  bool reportAll, bool waitForRoot) {
  using Clock = std::chrono::steady_clock;
  try {
    FolderWatch watch(source, root, unwatchedRescan_, log_);
    FileEventList found;
    if (!watch.start(reportAll ? &found : nullptr, waitForRoot)) {
      if (log_->isEnabled(logger::ERROR))
        log_->error("Could not start event monitor for folder: ", root);
      return;
    }
    if (!found.empty()) queueEvents(std::move(found));
    if (log_->isEnabled(logger::TRACE)) log_->trace("File monitor started successfully");
    auto lastRescan = Clock::now();
    std::vector<platform::FolderEvent> events;
    while (!stopping_) {
      const auto rescanDue = lastRescan + unwatchedRescan_;
      const int timeout =
          watch.hasUnwatched()
              ? static_cast<int>(std::max<std::int64_t>(
                    0,
                    std::chrono::duration_cast<std::chrono::milliseconds>(rescanDue - Clock::now())
                        .count()))
              : -1;
      events.clear();
      auto waited = source.wait(events, timeout);
      // More events of the same burst join the list.
      const auto gathered = Clock::now() + kGatherWindow;
      while (waited == platform::FolderEventSource::Wait::events && !events.empty() &&
             events.size() < kMostEventsPerList) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(gathered - Clock::now()).count();
        if (left <= 0) break;
        waited = source.wait(events, static_cast<int>(left));
      }
      if (waited == platform::FolderEventSource::Wait::woken || stopping_) break;
      FileEventList list;
      watch.translate(events, list);
      if (watch.hasUnwatched() && Clock::now() >= lastRescan + unwatchedRescan_) {
        watch.rescanUnwatched(list);
        lastRescan = Clock::now();
      } else if (!watch.hasUnwatched()) {
        lastRescan = Clock::now();
      }
      if (!list.empty()) queueEvents(std::move(list));
    }
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::ERROR))
      log_->error("File monitor for folder ", root, " ended: ", e.what());
  }
}

void LinuxFileMonitor::queueEvents(FileEventList events) {
  workers_.push([this, events = std::move(events)] { processEvents(events); });
}

void LinuxFileMonitor::processEvents(const FileEventList& events) {
  for (const auto& [path, flags] : events) {
    if ((flags & kMustScanSubDirs) && (flags & kUserDropped) && log_->isEnabled(logger::WARN)) {
      log_->warn("Dropped file events '", path.toString(), "', ", flags);
    }
  }
  notify(events);
}

void LinuxFileMonitor::notify(const FileEventList& events) {
  if (log_->isEnabled(logger::TRACE)) {
    for (const auto& [path, flags] : events)
      log_->trace("notify", ", Processing... '", path.toString(), "'");
  }
  signalPool_->broadcast(FILE_EVENTS, events);
}
