#pragma once
// FileEventScheduler: gathers the folder monitor's event lists (FILE_EVENTS)
// into batches and hands each batch on (PENDING_EVENTS) one interval after
// its first event, so a burst of changes is judged once, not event by event.
// Events that arrive while a batch waits join it; they do not push the
// hand-over back. Paths and flags pass through unchanged, in arrival order.
//
// Made by the hot folder generator as a shared object with the
// "min-event-interval" of the configuration; started once and stopped once.
// The waits are tasks of the task scheduler module ("13TaskScheduler").

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_broadcast_signal_pool.h"
#include "user/autodelivery/file_events.h"

class FileEventScheduler : public std::enable_shared_from_this<FileEventScheduler> {
 public:
  FileEventScheduler(std::uint32_t intervalSeconds,
                     std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool);
  virtual ~FileEventScheduler() = default;
  FileEventScheduler(const FileEventScheduler&) = delete;
  FileEventScheduler& operator=(const FileEventScheduler&) = delete;

  // Listens to FILE_EVENTS (through a weak reference: a scheduler released
  // without a stop hears nothing more).
  void start();
  // Cancels a pending hand-over (its events are dropped) and removes
  // FILE_EVENTS from the pool.
  virtual void stop();

  // The listener: adds the list to the batch, starting one when none waits.
  void handlePendingEvent(const FileEventList& events);

 private:
  void schedulePendingEvents();
  void firePendingEvents();

  std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool_;
  const std::uint32_t interval_;
  std::string taskId_;  // the waiting hand-over; empty when none waits
  bool stopped_ = false;
  std::mutex taskMutex_;  // taskId_, stopped_ and the hand-over itself
  FileEventList pendingEvents_;
  std::mutex pendingMutex_;
  std::shared_ptr<logger::logger> log_;
};
