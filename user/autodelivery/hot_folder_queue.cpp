/*
 * Filters offered files against the delivery record, queues them by path and passes the whole
 * queue to the callback as one batch. One mutex guards the queue, its path set, the batches out
 * with a callback and the callback itself; the two flags are atomic and read without it. A batch
 * moves from the queue to the offered list and, if refused, back again, each under one lock, so
 * queued() sees its files at every moment.
 */
#include "user/autodelivery/hot_folder_queue.h"

HotFolderQueue::HotFolderQueue() : logger_(logger::getLogger("HotFolderGenerator")) {}

void HotFolderQueue::setTransferCallback(TransferCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void HotFolderQueue::setDelivered(std::shared_ptr<DeliveredFiles> delivered) {
  std::lock_guard<std::mutex> lock(mutex_);
  delivered_ = std::move(delivered);
}

std::shared_ptr<DeliveredFiles> HotFolderQueue::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

void HotFolderQueue::startMonitor(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
  }
  watching_ = true;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Started upload monitor successfully");
}

void HotFolderQueue::stop() {
  watching_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // An attempt that copied the callback before this may still call it after stop returns.
  callback_ = nullptr;
}

std::string HotFolderQueue::folder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder_;
}

void HotFolderQueue::offer(const std::vector<fileops::FilePath>& files) {
  std::vector<fileops::FilePath> fresh;
  // The shared pointer keeps this record alive through the loop, even if setDelivered replaces it,
  // and isKnown runs without the queue's mutex held.
  const auto record = delivered();
  for (const auto& file : files) {
    if (record && record->isKnown(file.toString())) {
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug("Sent already, unchanged: \"", file.toString(), "\"");
      continue;
    }
    fresh.push_back(file);
  }
  if (fresh.empty()) return;
  if (logger_->isEnabled(logger::INFO))
    logger_->info("Detected ", fresh.size(), " new files for transfer.");
  if (logger_->isEnabled(logger::DEBUG)) {
    for (const auto& file : fresh) logger_->debug("File: \"", file.toString(), "\"");
  }
  enqueue(fresh);
  transferFiles(true);
}

void HotFolderQueue::enqueue(const std::vector<fileops::FilePath>& files) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& file : files) {
    // The set and the queue change together: a, b, a queues a and b only.
    if (waiting_.insert(file.toString()).second) queue_.push_back(file);
  }
}

void HotFolderQueue::transferFiles(bool force) {
  for (bool again = true; again;) {
    TransferCallback callback;
    // A list iterator stays valid while other threads add or erase their own batches.
    std::list<Offered>::iterator batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
      if (!callback) {
        if (logger_->isEnabled(logger::INFO)) logger_->info("Transfer callback is not set");
        return;
      }
      if (deferred_ && !force) return;
      if (queue_.empty()) {
        // A batch with the callback may yet be refused (a pass ending
        // now): this attempt is then made again in its place.
        for (auto& offered : offered_) offered.missed = true;
        return;
      }
      // Still counted as waiting while the callback decides: it may tell
      // others of a refusal before it returns.
      batch = offered_.emplace(offered_.end());
      batch->files.swap(queue_);
      // Cleared with the swap, so a path offered again during the callback is queued for a later
      // batch.
      waiting_.clear();
    }
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Attempting to transfer ", batch->files.size(), " files.");
    const bool taken = callback(batch->files, force);
    std::lock_guard<std::mutex> lock(mutex_);
    again = !taken && batch->missed;
    if (!taken) {
      if (logger_->isEnabled(logger::INFO)) {
        logger_->info("Waiting for previous transfer to finish before transferring ",
                      batch->files.size(), " files.");
      }
      // Files queued meanwhile keep their place: if a, b is refused while b, c waits, the queue
      // becomes b, c, a.
      for (const auto& file : batch->files) {
        if (waiting_.insert(file.toString()).second) queue_.push_back(file);
      }
    }
    offered_.erase(batch);
  }
}

std::vector<fileops::FilePath> HotFolderQueue::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<fileops::FilePath> waiting;
  for (const auto& batch : offered_)
    waiting.insert(waiting.end(), batch.files.begin(), batch.files.end());
  waiting.insert(waiting.end(), queue_.begin(), queue_.end());
  return waiting;
}
