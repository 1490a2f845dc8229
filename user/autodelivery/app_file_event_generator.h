#pragma once
// AppFileEventGenerator: decides which files of a watched upload folder are
// complete and may be uploaded. It takes the scheduler's batches of folder
// events (PENDING_EVENTS), turns their flags into "present" and "gone",
// drops excluded names and what disappeared within the batch, keeps the
// most specific path where a folder and entries inside it both changed, and
// then waits: a file is released once its size held still over a second
// and no process has it open for writing. A file that is not complete yet
// is looked at again after a pause that grows with each try, up to
// "file-detection-retry" seconds; it is never given up while it exists. A
// folder is released only once every file in it is complete, and then as
// its files (an empty folder as itself). Released paths go out on
// READY_FILES.
//
// Each file is released once for each version of it: a path whose file
// (device, inode, size and modification time) was released already is not
// released again, however many events or rescans report it; unless its
// upload did not complete (forgetReleased), so the next batch that names it,
// a rescan's or a change's, releases it again. A newer batch that names a
// path takes over that path's check from an older one.
//
// The operating system's two parts, reading the flags and telling whether a
// file is still being written, are supplied by the derived class. The
// configuration ("11IJsonConfig") and the task scheduler ("13TaskScheduler")
// are looked up in the module registry when needed. Made by the hot folder
// generator as a shared object; every wait is a task of the task scheduler
// and is cancelled by stopObserving.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_broadcast_signal_pool.h"
#include "user/autodelivery/delivered_files.h"
#include "user/autodelivery/file_events.h"

class AppFileEventGenerator : public std::enable_shared_from_this<AppFileEventGenerator> {
 public:
  // The kind that replaces the flags word once the flags are read.
  enum EventKind : unsigned { kPresent = 0, kGone = 1 };

  explicit AppFileEventGenerator(std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool);
  virtual ~AppFileEventGenerator() = default;
  AppFileEventGenerator(const AppFileEventGenerator&) = delete;
  AppFileEventGenerator& operator=(const AppFileEventGenerator&) = delete;

  // Listens to PENDING_EVENTS (through a weak reference).
  void observeBufferEvent();
  // No batch arrives afterwards, waiting checks are cancelled and nothing
  // more is released.
  virtual void stopObserving();

  // One batch of the scheduler, with the flags the monitor reported.
  virtual void handlePendingEvents(const FileEventList& events) = 0;

  // Drops each entry that is a folder (now, on disk) with another entry of
  // the list inside it; the others keep their order. "/x/ab" does not lie
  // inside "/x/a": only a following "/" makes a path lie inside a folder.
  virtual void removeNestedEvents(FileEventList& events);

  // Released files whose upload did not complete, in the version that was
  // sent: no longer taken as released. A version released since stays.
  void forgetReleased(const std::vector<DeliveredFiles::Entry>& files);

 protected:
  enum class FileState {
    complete,      // no process is writing it
    beingWritten,  // looked at again later
    unusable,      // gone, not a plain file or not readable: dropped
  };

  // The events with kinds: drops excluded names, cancels what is gone, and
  // checks what is present.
  void filterEvents(const FileEventList& events);
  // What the system knows of each file, in the order given.
  virtual std::vector<FileState> osFileCompleteCheck(
      const std::vector<fileops::FilePath>& files) = 0;
  virtual bool isDirectory(const fileops::FilePath& path);

  std::shared_ptr<logger::logger> log_;

 private:
  // A file or folder as stat saw it, links not followed. Two looks at a
  // path see the same version when they match.
  struct Look {
    enum Type { none, file, folder, other } type = none;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;     // a file's bytes; a folder's: its files' bytes
    std::int64_t modified = 0;  // nanoseconds
    bool sameVersion(const Look& other) const;
  };

  // A path under check; `generation` ties it to the batch that last named it.
  struct Candidate {
    fileops::FilePath path;
    bool folder = false;
    std::uint64_t size = 0;
    std::uint64_t generation = 0;
  };

  // What one look at a candidate folder found: its files and their bytes.
  struct FolderContents;

  static Look lookAt(const std::string& path);
  FolderContents lookInside(const std::string& folder);

  void populateReadyEvents(FileEventList& events);
  void classifyEvents(const FileEventList& events);
  // Checks the candidates after the pause of their `attempt` (0: one second).
  void scheduleCompletionCheck(std::vector<Candidate> candidates, unsigned attempt);
  void checkFileCompletion(std::vector<Candidate> candidates, unsigned attempt);
  void scheduleOsCheckRetry(std::vector<Candidate> candidates, unsigned attempt);
  // Drops the candidates a newer batch took over or that are gone.
  std::vector<Candidate> stillCurrent(std::vector<Candidate> candidates);
  // Releases a checked candidate's files, those not released before.
  void release(const Candidate& candidate, const std::vector<std::pair<std::string, Look>>& files);
  void forget(const std::string& path);  // mutex_ held
  // Publishes what was released; with nothing released while files wait,
  // says so.
  void fireIfReady(bool waiting);
  void fireReadySignal();

  std::vector<fileops::FilePath> readyFiles_;
  std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool_;
  std::mutex mutex_;                             // everything below, and readyFiles_
  std::map<std::string, std::uint64_t> checks_;  // path -> generation of its check
  std::map<std::string, Look> released_;         // path -> the version released
  std::map<std::uint64_t, std::string> tasks_;   // waiting checks: ticket -> task id
  std::uint64_t nextGeneration_ = 0;
  std::uint64_t nextTicket_ = 0;
  bool stopped_ = false;
};
