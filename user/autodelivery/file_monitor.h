#pragma once
// FileMonitor: watches the upload folder of an auto-delivery subscription and
// publishes every change the system reports below it, as file event lists on
// the hot-folder signal FILE_EVENTS. It decides nothing about the changes;
// the file event generator does. The hot folder generator starts it, stops it
// at shutdown, and stops and starts it again when the folder's network goes
// away and comes back.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_broadcast_signal_pool.h"

class FileMonitor {
 public:
  explicit FileMonitor(std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool);
  virtual ~FileMonitor() = default;
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // Begins watching the folder; returns at once. Failures are logged, not
  // reported: a folder that cannot be watched gives no events.
  virtual void start(const std::string& folder) = 0;
  // Ends the watching and waits for the monitor's thread.
  virtual void stop() = 0;
  // The next start also reports everything already in the folder (it was
  // not watched, or not by this monitor, while it could change).
  void reportExistingOnStart() { reportExisting_ = true; }

 protected:
  fileops::FilePath folder_;
  std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool_;
  std::shared_ptr<logger::logger> log_;
  bool reportExisting_ = false;  // under the start's own lock
};
