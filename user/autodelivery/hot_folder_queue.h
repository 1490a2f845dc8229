#pragma once
// The queue between a watched upload folder and its upload subscription:
// complete files wait here until the subscription takes them as one batch.
// The subscription's transfer callback either takes a batch or refuses it
// (its previous transfer still runs, no configuration came); a refused batch
// goes back to the end of the queue and is offered again with the next
// attempt, so nothing handed in is lost. An attempt made while a batch is
// with the callback (a pass ending as new files come) is made again should
// that batch be refused, rather than waiting for the next one.
//
// The watching itself belongs to a derived class (the hot-folder generator
// over the folder monitor), which hands in what it finds with offer; this
// class alone watches nothing and gets batches only through offer. Every
// operation may run on any thread; the callback is called without a lock.
//
// With the subscription's record of what went (setDelivered), an offer
// leaves out every file that went or is going as it is now, so a rescan
// that reports the whole folder queues only what is new or changed; a path
// already waiting is not queued twice.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "user/autodelivery/delivered_files.h"

class HotFolderQueue {
 public:
  using TransferCallback = std::function<bool(const std::vector<fileops::FilePath>&, bool)>;

  HotFolderQueue();
  virtual ~HotFolderQueue() = default;
  HotFolderQueue(const HotFolderQueue&) = delete;
  HotFolderQueue& operator=(const HotFolderQueue&) = delete;

  void setTransferCallback(TransferCallback callback);
  void setDelivered(std::shared_ptr<DeliveredFiles> delivered);
  std::shared_ptr<DeliveredFiles> delivered() const;
  // Begins watching the folder; here it only marks the queue as watching.
  virtual void startMonitor(const std::string& folder);
  // Ends the watching and drops the callback; queued files stay queued.
  virtual void stop();
  bool isWatching() const { return watching_; }
  // Files whose upload did not complete: the watching no longer takes them
  // as released, so its next look through the folder, or their next change,
  // offers them again. Here nothing watches.
  virtual void forgetReleased(const std::vector<DeliveredFiles::Entry>& /*files*/) {}

  // New complete files: queued, then a forced attempt.
  void offer(const std::vector<fileops::FilePath>& files);
  // Queued files without an attempt.
  void enqueue(const std::vector<fileops::FilePath>& files);
  // One attempt: the whole queue to the callback, unless there is no
  // callback, the queue is empty, or the queue is deferred and not forced.
  void transferFiles(bool force);
  void setTransferDeferred(bool deferred) { deferred_ = deferred; }
  bool isTransferDeferred() const { return deferred_; }

  // The files waiting, oldest first, with those a callback is deciding on.
  std::vector<fileops::FilePath> queued() const;

 protected:
  std::string folder() const;

 private:
  mutable std::mutex mutex_;
  TransferCallback callback_;
  std::vector<fileops::FilePath> queue_;
  std::set<std::string> waiting_;  // the paths in queue_
  // A batch with the callback now; `missed` when an attempt found the queue
  // empty meanwhile, so a refusal tries again in its place.
  struct Offered {
    std::vector<fileops::FilePath> files;
    bool missed = false;
  };
  // Batches with a callback now, oldest first; waiting until taken.
  std::list<Offered> offered_;
  std::string folder_;
  std::shared_ptr<DeliveredFiles> delivered_;
  std::atomic<bool> deferred_{false};
  std::atomic<bool> watching_{false};
  std::shared_ptr<logger::logger> logger_;
};
