#pragma once
// Deletes old log files in the background. A LogFilePruner scans one folder
// at a fixed period and deletes the log files directly in it that have not
// been written for longer than a retention age; a LogPruneService runs one
// pruner on a thread of its own. BrevantoClient runs one for its log folder
// and one for the transfer logs.
//
// Only entries whose own name is a log file's ("x.log", or a rotated
// "x.log.3") are looked at. No link is followed: a link in the folder is left
// alone, and a folder that is itself a link is not scanned. An error on one
// entry is logged and the scan goes on; stop ends a scan or a pause at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/qsk/async_timer.h"
#include "foundation/logging/logger.h"

class LogFilePruner {
 public:
  // The wall clock that file ages are measured against.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogFilePruner(std::string folder, std::uint16_t retentionDays, std::uint32_t periodSeconds,
                Clock now = {});
  virtual ~LogFilePruner() = default;
  LogFilePruner(const LogFilePruner&) = delete;
  LogFilePruner& operator=(const LogFilePruner&) = delete;

  // Scans at once, then after every period, until stopped or until the
  // folder cannot be scanned at all (logged).
  void run();
  // Ends a scan or pause in progress; a pruner once stopped does not run again.
  void stop();
  // One scan of the folder. Throws std::system_error only when the folder
  // exists but cannot be opened or listed.
  void pruneOnce();

 private:
  void checkFile(int folderFd, const std::string& name);
  std::string pathOf(const std::string& name) const;

  std::string folder_;
  std::atomic<bool> running_{true};
  std::uint16_t retentionDays_;
  std::uint32_t periodSeconds_;
  AsyncTimer timer_;
  std::shared_ptr<logger::logger> logger_;
  Clock now_;
};

class LogPruneService {
 public:
  LogPruneService(std::string folder, std::uint32_t periodSeconds, std::uint16_t retentionDays,
                  LogFilePruner::Clock now = {});
  // Stops the pruner's thread when it still runs.
  virtual ~LogPruneService();
  LogPruneService(const LogPruneService&) = delete;
  LogPruneService& operator=(const LogPruneService&) = delete;

  // Starts the pruner's thread; a second call does nothing.
  void start();
  // Stops the pruner and waits for its thread.
  void stop();

 private:
  LogFilePruner pruner_;
  std::thread thread_;
};
