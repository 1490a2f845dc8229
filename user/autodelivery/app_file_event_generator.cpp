/*
 * Turns batches of file events into a READY_FILES broadcast once the files have stopped changing.
 * A batch is stripped of excluded, vanished and nested paths, measured, and looked at again by
 * scheduled tasks; what is steady and not being written is released, and the rest waits for
 * another look. mutex_ guards the state shared with those tasks: checks_ says which batch owns a
 * path, released_ which version was handed out, readyFiles_ what awaits the broadcast, and tasks_
 * what can be cancelled. Disk lookups and broadcasts run without that lock.
 */
#include "user/autodelivery/app_file_event_generator.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <utility>

#include "foundation/config/exclusion_file_stat.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"

namespace {

namespace fs = std::filesystem;

// Seconds from a batch to the first look at its files: a file's size must
// hold still over this long.
constexpr std::uint32_t kFirstCheckSeconds = 1;

// The pause before look number `attempt` (0: the first): one second, then
// doubling with each look, up to `longest`.
std::uint32_t pauseBefore(unsigned attempt, std::uint32_t longest) {
  if (attempt == 0) return kFirstCheckSeconds;
  // With `longest` at 90, attempts 1, 2, 3 and 7 wait 1, 2, 4 and 64 seconds, and attempt 8 is cut
  // from 128 to 90. The cap of 31 keeps the shift within 64 bits however long a file goes on
  // growing.
  const unsigned doublings = std::min(attempt - 1, 31u);
  // The lower bound of 1 keeps a configured pause of 0 from turning the retries into a busy loop.
  return std::max<std::uint32_t>(1,
                                 std::min<std::uint64_t>(std::uint64_t{1} << doublings, longest));
}

// Erases `path` and every key below it.
template <typename Map>
void eraseTree(Map& map, const std::string& path) {
  map.erase(path);
  // The slash keeps siblings apart: erasing "/w/a" takes "/w/a/x" but leaves "/w/ab". Keys sharing
  // the prefix are adjacent in an ordered map, so the loop can stop at the first mismatch.
  const std::string below = path + "/";
  for (auto it = map.lower_bound(below);
       it != map.end() && it->first.compare(0, below.size(), below) == 0;) {
    it = map.erase(it);
  }
}

std::uint32_t longestPause() {
  try {
    return ioc::Container::get<IJsonConfig>()->getFileDetectionRetry();
  } catch (const std::exception&) {
    return 90;  // the setting's default
  }
}

}  // namespace

struct AppFileEventGenerator::FolderContents {
  std::vector<std::pair<std::string, Look>> files;
  std::uint64_t bytes = 0;
};

bool AppFileEventGenerator::Look::sameVersion(const Look& other) const {
  // The inode catches a file replaced by another of the same size and modification time.
  return type == other.type && device == other.device && inode == other.inode &&
         size == other.size && modified == other.modified;
}

AppFileEventGenerator::AppFileEventGenerator(
    std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool)
    : log_(logger::getLogger("AppFileEventGenerator")), signalPool_(std::move(signalPool)) {}

void AppFileEventGenerator::observeBufferEvent() {
  // The handler holds a weak pointer, so the connection does not keep this object alive.
  // weak_from_this() needs a shared_ptr owner, which is why connecting cannot happen in the
  // constructor.
  std::weak_ptr<AppFileEventGenerator> weak = weak_from_this();
  signalPool_->connect(PENDING_EVENTS, std::function<void(const FileEventList&)>(
                                           [weak](const FileEventList& events) {
                                             if (auto self = weak.lock())
                                               self->handlePendingEvents(events);
                                           }));
}

void AppFileEventGenerator::stopObserving() {
  signalPool_->remove(PENDING_EVENTS);
  std::map<std::uint64_t, std::string> waiting;
  {
    // Setting stopped_ and taking tasks_ under one lock leaves no gap: a check being scheduled is
    // either in `waiting` or sees stopped_. The tasks are cancelled after the lock is released,
    // since a running one may itself need mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    waiting.swap(tasks_);
  }
  if (waiting.empty()) return;
  try {
    auto scheduler = ioc::Container::get<TaskScheduler>();
    for (const auto& [ticket, id] : waiting) scheduler->stopTask(id);
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::ERROR))
      log_->error("Cannot cancel the waiting file checks: ", e.what());
  }
}

// The order of events within a batch matters. Present then gone leaves nothing to check; present,
// gone, present leaves the second entry, with the first marked false in `kept`. Repeated present
// events for a path collapse into one.
void AppFileEventGenerator::filterEvents(const FileEventList& events) {
  FileEventList filtered;
  std::vector<bool> kept;
  std::unordered_map<std::string, size_t> at;  // path -> its entry in `filtered`
  std::vector<std::string> gone;
  for (const auto& [path, kind] : events) {
    bool excluded = false;
    try {
      // If the exclusion list cannot be read, `excluded` stays false and the path goes on as an
      // ordinary one.
      excluded = ExclusionFileStat(path).isExcluded();
    } catch (const std::exception& e) {
      if (log_->isEnabled(logger::ERROR)) log_->error("Cannot read the exclusion list: ", e.what());
    }
    if (excluded) continue;
    const std::string key = path.toString();
    if (kind == kGone) {
      auto found = at.find(key);
      if (found != at.end()) {
        kept[found->second] = false;
        at.erase(found);
      }
      gone.push_back(key);
    } else if (kind == kPresent && at.count(key) == 0) {
      at.emplace(key, filtered.size());
      filtered.emplace_back(path, kind);
      kept.push_back(true);
    }
  }
  // This must come before populateReadyEvents(), which registers new checks for paths that came
  // back; forgetting later would erase those. Clearing released_ lets a file that was deleted and
  // recreated be released again.
  if (!gone.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& path : gone) forget(path);
  }
  FileEventList present;
  present.reserve(at.size());
  for (size_t i = 0; i < filtered.size(); ++i) {
    if (kept[i]) present.push_back(std::move(filtered[i]));
  }
  populateReadyEvents(present);
}

void AppFileEventGenerator::populateReadyEvents(FileEventList& events) {
  if (log_->isEnabled(logger::TRACE)) log_->trace("populating ready events");
  if (events.empty()) {
    if (log_->isEnabled(logger::DEBUG)) log_->debug("No events in queue");
    return;
  }
  removeNestedEvents(events);
  classifyEvents(events);
}

// Drops a folder when the batch also names something inside it, so the contents are not handled
// twice. With "/w" and "/w/a.txt", the search for "/w/" finds the file, and "/w" goes. A folder
// with nothing reported inside stays and is checked as a whole.
void AppFileEventGenerator::removeNestedEvents(FileEventList& events) {
  std::vector<std::string> sorted;
  sorted.reserve(events.size());
  for (const auto& [path, kind] : events) sorted.push_back(path.toString());
  std::sort(sorted.begin(), sorted.end());
  FileEventList kept;
  kept.reserve(events.size());
  for (auto& entry : events) {
    // Whatever lies inside a folder sorts right from "folder/" on.
    const std::string below = entry.first.toString() + "/";
    auto inside = std::lower_bound(sorted.begin(), sorted.end(), below);
    const bool hasInside = inside != sorted.end() && inside->compare(0, below.size(), below) == 0;
    if (hasInside && isDirectory(entry.first)) continue;
    kept.push_back(std::move(entry));
  }
  events.swap(kept);
}

bool AppFileEventGenerator::isDirectory(const fileops::FilePath& path) {
  return lookAt(path.toString()).type == Look::folder;
}

AppFileEventGenerator::Look AppFileEventGenerator::lookAt(const std::string& path) {
  Look look;
  struct stat status {};
  // lstat does not follow links, so a symbolic link comes out as `other` and classifyEvents()
  // skips it.
  if (::lstat(path.c_str(), &status) != 0) return look;
  if (S_ISREG(status.st_mode)) {
    look.type = Look::file;
    look.size = static_cast<std::uint64_t>(status.st_size);
  } else if (S_ISDIR(status.st_mode)) {
    look.type = Look::folder;
  } else {
    look.type = Look::other;
  }
  look.device = status.st_dev;
  look.inode = status.st_ino;
  look.modified =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return look;
}

AppFileEventGenerator::FolderContents AppFileEventGenerator::lookInside(const std::string& folder) {
  FolderContents contents;
  std::error_code error;
  // Links are not followed: neither linked folders nor linked files.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  // The error_code forms keep the walk from throwing over file system errors; an error ends it
  // with what was gathered so far.
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->symlink_status(typeError).type() != fs::file_type::regular) continue;
    const fileops::FilePath path(it->path().string());
    bool excluded = false;
    try {
      // Exclusion is tested again here because filterEvents() saw just the folder's own path, not
      // the files in it.
      excluded = ExclusionFileStat(path).isExcluded();
    } catch (const std::exception&) {
    }
    if (excluded) continue;
    Look look = lookAt(path.toString());
    if (look.type != Look::file) continue;  // replaced meanwhile
    contents.bytes += look.size;
    contents.files.emplace_back(path.toString(), look);
  }
  return contents;
}

// Takes the first size of each path, against which the first check will compare. The disk is read
// before the lock is taken, so a large folder does not block other threads.
void AppFileEventGenerator::classifyEvents(const FileEventList& events) {
  std::vector<Candidate> candidates;
  for (const auto& [path, kind] : events) {
    const Look look = lookAt(path.toString());
    if (look.type == Look::none || look.type == Look::other) {
      if (log_->isEnabled(logger::DEBUG))
        log_->debug("Not a file or folder now, not transferred: ", path.toString());
      continue;
    }
    Candidate candidate;
    candidate.path = path;
    candidate.folder = look.type == Look::folder;
    candidate.size = candidate.folder ? lookInside(path.toString()).bytes : look.size;
    candidates.push_back(std::move(candidate));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Candidate& candidate : candidates) {
      // A new generation takes the path away from an earlier batch. If a waiting check holds
      // generation 4 and this one gets 9, stillCurrent() drops the older candidate when its task
      // runs.
      candidate.generation = ++nextGeneration_;
      checks_[candidate.path.toString()] = candidate.generation;
    }
  }
  if (candidates.empty()) {
    if (log_->isEnabled(logger::DEBUG)) log_->debug("no complete files in queue");
    return;
  }
  scheduleCompletionCheck(std::move(candidates), 0);
}

void AppFileEventGenerator::scheduleCompletionCheck(std::vector<Candidate> candidates,
                                                    unsigned attempt) {
  const std::uint32_t pause = pauseBefore(attempt, longestPause());
  std::shared_ptr<TaskScheduler> scheduler;
  try {
    scheduler = ioc::Container::get<TaskScheduler>();
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::ERROR)) log_->error("Cannot schedule the file check: ", e.what());
    return;
  }
  // The lock is held from the stopped_ test until the id is stored, so stopObserving() cannot slip
  // in between. scheduleTask() must therefore not run the task on this thread before returning, as
  // the task locks the same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  // The scheduler's id is known only after the task exists, so the task carries this ticket to
  // find its own entry in tasks_.
  const std::uint64_t ticket = ++nextTicket_;
  std::weak_ptr<AppFileEventGenerator> weak = weak_from_this();
  // The task takes the lock to leave tasks_, so it cannot run before it is there.
  std::string id = scheduler->scheduleTask(
      pause, [weak, ticket, candidates = std::move(candidates), attempt]() mutable {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->tasks_.erase(ticket);
          if (self->stopped_) return;
        }
        // A task runs once: its list moves on.
        self->checkFileCompletion(std::move(candidates), attempt);
      });
  if (!id.empty()) tasks_.emplace(ticket, std::move(id));
}

void AppFileEventGenerator::scheduleOsCheckRetry(std::vector<Candidate> candidates,
                                                 unsigned attempt) {
  if (candidates.empty()) return;
  if (log_->isEnabled(logger::INFO)) {
    log_->info("Retrying os file complete check in ", pauseBefore(attempt, longestPause()),
               " seconds");
  }
  scheduleCompletionCheck(std::move(candidates), attempt);
}

std::vector<AppFileEventGenerator::Candidate> AppFileEventGenerator::stillCurrent(
    std::vector<Candidate> candidates) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A candidate whose path was forgotten or claimed by a newer batch is dropped here, which saves
  // cancelling its task.
  std::erase_if(candidates, [this](const Candidate& candidate) {
    auto found = checks_.find(candidate.path.toString());
    return found == checks_.end() || found->second != candidate.generation;
  });
  return candidates;
}

// Works in three passes: compare sizes with the previous look, ask the system about the steady
// files in one call, then release or retry. Candidates move between `checked`, `retry` and
// `dropped`, so their sizes and generations travel with them.
void AppFileEventGenerator::checkFileCompletion(std::vector<Candidate> candidates,
                                                unsigned attempt) {
  struct Checked {
    Candidate candidate;
    std::vector<std::pair<std::string, Look>> files;  // what its release would take
    size_t firstProbe = 0;                            // its files in `probe`
    size_t probes = 0;
  };
  std::vector<Checked> checked;
  std::vector<fileops::FilePath> probe;
  std::vector<Candidate> retry;
  std::vector<Candidate> dropped;
  for (Candidate& candidate : stillCurrent(std::move(candidates))) {
    const std::string path = candidate.path.toString();
    const Look now = lookAt(path);
    if (now.type != (candidate.folder ? Look::folder : Look::file)) {
      if (log_->isEnabled(logger::DEBUG))
        log_->debug("Not a file or folder now, not transferred: ", path);
      dropped.push_back(std::move(candidate));
      continue;
    }
    Checked item;
    bool steady = false;
    if (candidate.folder) {
      FolderContents inside = lookInside(path);
      // The new size replaces the old one, so steady means unchanged since the previous look. A
      // folder going from 100 to 250 bytes is retried with 250 and passes if the next look finds
      // 250 again.
      steady = inside.bytes == candidate.size;
      candidate.size = inside.bytes;
      item.files = std::move(inside.files);
    } else {
      steady = now.size == candidate.size;
      candidate.size = now.size;
      item.files.emplace_back(path, now);
    }
    if (!steady) {
      if (log_->isEnabled(logger::DEBUG)) {
        log_->debug("File size still growing. Not adding to transfer queue yet: ", path);
      }
      retry.push_back(std::move(candidate));
      continue;
    }
    if (item.files.empty()) {
      item.files.emplace_back(path, now);  // an empty folder goes as itself
    } else {
      // Marks this item's slice of the shared list: a single file followed by a folder of three
      // gives slices starting at 0 and 1, with lengths 1 and 3. The states must come back in the
      // order of `probe` for this to hold.
      item.firstProbe = probe.size();
      item.probes = item.files.size();
      for (const auto& [file, look] : item.files) probe.emplace_back(file);
    }
    item.candidate = std::move(candidate);
    checked.push_back(std::move(item));
  }
  const std::vector<FileState> states =
      probe.empty() ? std::vector<FileState>() : osFileCompleteCheck(probe);
  for (Checked& item : checked) {
    const auto first = states.begin() + static_cast<std::ptrdiff_t>(item.firstProbe);
    const auto last = first + static_cast<std::ptrdiff_t>(item.probes);
    // One file still being written holds back the whole folder, so its files are released
    // together.
    if (std::find(first, last, FileState::beingWritten) != last) {
      if (log_->isEnabled(logger::DEBUG)) {
        log_->debug("File complete OS check failed. Will retry  ", item.candidate.path.toString());
      }
      retry.push_back(std::move(item.candidate));
      continue;
    }
    // Files that went or turned unreadable meanwhile are left out.
    std::vector<std::pair<std::string, Look>> complete;
    for (size_t i = 0; i < item.files.size(); ++i) {
      // An empty folder has no slice in `states`, so probes must be tested before `first` is read.
      if (item.probes == 0 || first[static_cast<std::ptrdiff_t>(i)] == FileState::complete) {
        complete.push_back(std::move(item.files[i]));
      }
    }
    if (complete.empty() && log_->isEnabled(logger::DEBUG)) {
      log_->debug("Not a readable file now, not transferred: ", item.candidate.path.toString());
    }
    // Called even when nothing is complete, because release() also ends the check by removing its
    // entry from checks_.
    release(item.candidate, complete);
  }
  if (!dropped.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Candidate& candidate : dropped) {
      // The generation is compared again because a newer batch may have claimed the path since
      // stillCurrent() ran; its entry must survive.
      auto found = checks_.find(candidate.path.toString());
      if (found != checks_.end() && found->second == candidate.generation) checks_.erase(found);
    }
  }
  // Read before `retry` is moved from.
  const bool waiting = !retry.empty();
  scheduleOsCheckRetry(std::move(retry), attempt + 1);
  fireIfReady(waiting);
}

void AppFileEventGenerator::release(const Candidate& candidate,
                                    const std::vector<std::pair<std::string, Look>>& files) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto check = checks_.find(candidate.path.toString());
  // A newer batch took the path over while it was being looked at.
  if (stopped_ || check == checks_.end() || check->second != candidate.generation) return;
  checks_.erase(check);
  for (const auto& [file, look] : files) {
    // released_ remembers the version handed out, so repeated events for an unchanged file do not
    // queue it again. A changed version overwrites the record and is queued.
    auto [known, added] = released_.try_emplace(file, look);
    if (!added) {
      if (known->second.sameVersion(look)) {
        if (log_->isEnabled(logger::DEBUG)) log_->debug("Released already, unchanged: ", file);
        continue;
      }
      known->second = look;
    }
    readyFiles_.emplace_back(file);
  }
}

void AppFileEventGenerator::forgetReleased(const std::vector<DeliveredFiles::Entry>& files) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const DeliveredFiles::Entry& file : files) {
    const auto found = released_.find(file.path);
    if (found == released_.end()) continue;
    // The record is dropped only if it still describes the given version; if a newer version was
    // released meanwhile, its record stays. Once dropped, the same version can be released again.
    const Look& look = found->second;
    if (static_cast<std::uint64_t>(look.inode) == file.version.inode &&
        look.size == file.version.size && look.modified == file.version.modified) {
      released_.erase(found);
    }
  }
}

// The caller must hold mutex_; locking it here would deadlock filterEvents().
void AppFileEventGenerator::forget(const std::string& path) {
  eraseTree(checks_, path);
  eraseTree(released_, path);
}

void AppFileEventGenerator::fireIfReady(bool waiting) {
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // readyFiles_ is shared, so this may also pick up files that another check has just released.
    ready = !readyFiles_.empty();
  }
  if (ready) {
    fireReadySignal();
  } else if (waiting && log_->isEnabled(logger::INFO)) {
    log_->info(
        "Files still being added to monitored folder, waiting for file completion before adding to transfer "
        "queue.");
  }
}

void AppFileEventGenerator::fireReadySignal() {
  std::vector<fileops::FilePath> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // The swap gives the list to one caller; a second thread arriving from fireIfReady() finds it
    // empty and returns without a broadcast.
    ready.swap(readyFiles_);
  }
  if (ready.empty()) return;
  if (log_->isEnabled(logger::TRACE)) {
    for (const auto& path : ready)
      log_->trace("fireReadySignal", ", Processing... '", path.toString(), "'");
  }
  // Sent without the lock, so a receiver may call back into methods that take mutex_, such as
  // forgetReleased().
  signalPool_->broadcast(READY_FILES, std::move(ready));
}
