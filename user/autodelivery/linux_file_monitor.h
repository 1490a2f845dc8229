#pragma once
// LinuxFileMonitor: the folder monitor on inotify. inotify watches single
// folders, so the monitor watches every folder of the tree and keeps the
// watches in step with the tree: a new folder is watched and then looked
// through, so files made in it before its watch existed are reported too; a
// folder renamed inside the tree keeps its watches under the new name; one
// moved out or deleted loses them. Links are not followed: a linked folder
// is neither watched nor looked through.
//
// Nothing is silently lost. When the kernel drops events (its queue
// overflowed) the monitor reports the drop (both "must scan" bits on the
// folder) and then every entry of the tree as created; the file event
// generator releases only what it has not released already, and the queue
// queues only what was not sent already. Folders that
// cannot be watched because the user's inotify watches are used up
// (fs.inotify.max_user_watches) are looked through for changes every
// `unwatchedRescan`, and watched as soon as a watch can be had again.
//
// One thread per running monitor reads the events; a single worker publishes
// them, so lists leave in the order the kernel reported them. The first start
// reports nothing that happened before it, unless told to
// (reportExistingOnStart); a later start (the folder's network came back)
// reports everything in the folder, since anything may have changed while
// it was not watched. A watched folder that goes (deleted, unmounted), or is
// not there at a later start, is looked for every `unwatchedRescan` and,
// once back, watched and reported whole.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/qsk/qsk_task_pool.h"
#include "platform/folder_event_source.h"
#include "user/autodelivery/file_events.h"
#include "user/autodelivery/file_monitor.h"

class LinuxFileMonitor : public FileMonitor {
 public:
  using SourceFactory = std::function<std::unique_ptr<platform::FolderEventSource>()>;

  static constexpr std::chrono::milliseconds kUnwatchedRescan{30000};
  // Events that follow each other this closely go out in one list, as a
  // burst of writes to a file does.
  static constexpr std::chrono::milliseconds kGatherWindow{100};

  explicit LinuxFileMonitor(std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool,
                            SourceFactory openSource = platform::openInotifySource,
                            std::chrono::milliseconds unwatchedRescan = kUnwatchedRescan);
  // Stops a monitor its owner left running.
  ~LinuxFileMonitor() override;

  // On a running monitor: stops it first, so there is never a second thread.
  void start(const std::string& folder) override;
  void stop() override;

  // The flag word reported for an inotify event mask (IN_* bits).
  static unsigned eventFlags(std::uint32_t mask);

 private:
  void stopRunning();  // controlMutex_ held
  void runMonitor(platform::FolderEventSource& source, const std::string& root, bool reportAll,
                  bool waitForRoot);
  void queueEvents(FileEventList events);
  void processEvents(const FileEventList& events);
  void notify(const FileEventList& events);

  const SourceFactory openSource_;
  const std::chrono::milliseconds unwatchedRescan_;
  std::mutex controlMutex_;  // start and stop
  std::unique_ptr<platform::FolderEventSource> source_;
  std::atomic<bool> stopping_{false};
  std::thread monitorThread_;
  bool startedBefore_ = false;
  // Last: goes first, while what its tasks use is still there.
  bv::qsk::task_pool<std::function<void()>> workers_{1};
};
