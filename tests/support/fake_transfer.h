/*
 * Replays prepared notifications on a background thread so that code built on transfers can be
 * tested without a real one. Tests set the script, the answers and the subscribers first and then
 * call start(), because the delivery thread copies the script and the handler lists once, when it
 * begins. Setters, getters and the thread share state under one mutex, which is released whenever
 * a handler runs. One condition variable carries cancelling, closing and the release of a held
 * completion to whoever waits.
 */
#pragma once
// A transfer double: start() runs a delivery thread of its own that plays a
// scripted list of notifications to the function-object subscribers, one at
// a time and in order, as the transfer library delivers a transfer's
// notifications on the transfer's own thread. getStats answers the record
// the test set. waitForCompletion (and the destructor) join the thread.
//
// For the transfer manager's tests it also keeps what is set on it (strip
// prefix, proxy, bandwidth, log handlers), counts cancels, can play a tail
// only once it is cancelled (a transfer that runs until cancelled), can hold
// waitForCompletion until the test lets it go (a transfer that never
// finishes), and can refuse to start.
//
//   auto fake = std::make_shared<FakeTransfer>("T1");
//   fake->script({progress(...), event(POST_TRANSFER_EVENT, ...)});
//   layer->subscribeForTransferEvents(...);
//   fake->start();
//   fake->waitForCompletion();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transferlib/transfer.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"
#include "transferlib/transfer_state_event.h"
#include "transferlib/transfer_stats.h"

namespace brevanto::test {

// A fixed recording time for tests: 2024-03-05T14:07:09Z plus `millis`.
inline std::chrono::system_clock::time_point fixedTime(int millis) {
  // The constant is in seconds since the Unix epoch, so fixedTime(250) is 14:07:09.250Z; a
  // negative value gives an earlier time.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629)) + std::chrono::milliseconds(millis);
}

class FakeTransfer : public Brevanto::Dvt::Transfer {
 public:
  using Notification = std::shared_ptr<Brevanto::Dvt::TransferNotification>;

  static constexpr char kGenerateManifest[] = "com.brevanto.interactivetransfer.engine.generate_manifest";

  // id_ is declared before stats_ and so is initialized first; the parameter has been moved from
  // by then, which is why the body reads id_.
  explicit FakeTransfer(std::string id) : id_(std::move(id)) { stats_.transferId = id_; }
  // closing_ must be set before the join: a delivery thread waiting for a cancel that never came
  // would otherwise never end. It then leaves without playing the tail.
  ~FakeTransfer() override {
    releaseCompletion();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    join();
  }

  void script(std::vector<Notification> notifications) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(notifications);
  }
  // Replaces the whole record, including the transferId that the constructor filled in.
  void setStats(const Brevanto::Dvt::TransferStats& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = stats;
  }

  std::string getTransferId() override { return id_; }
  Brevanto::Dvt::TransferStats getStats() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }
  void setProperty(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_[name] = value;
  }
  // A name that was never set gives an empty string, the same as one set to empty.
  std::string getProperty(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = properties_.find(name);
    return it == properties_.end() ? std::string() : it->second;
  }

  // Played after the script, once cancel() was called.
  void scriptAfterCancel(std::vector<Notification> tail) {
    std::lock_guard<std::mutex> lock(mutex_);
    tail_ = std::move(tail);
    // Set even when the tail is empty: the delivery thread then still stays alive until a cancel,
    // and waitForCompletion blocks that long.
    holdForCancel_ = true;
  }
  // waitForCompletion waits, after the delivery thread ended, until released.
  void holdCompletion() {
    std::lock_guard<std::mutex> lock(mutex_);
    completionHeld_ = true;
  }
  void releaseCompletion() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completionHeld_ = false;
    }
    changed_.notify_all();
  }
  // An empty text lets start() succeed, since start() tests the text itself to decide whether to
  // throw.
  void failStart(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    startFailure_ = std::move(what);
  }
  void setStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  int cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  bool started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::string stripTargetPrefix() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stripTargetPrefix_;
  }
  // Hands a line to the handler set by setLogHandler or setChannelLogHandler.
  void emitLog(const std::string& line, bool channel = false) {
    Brevanto::Dvt::KavlLogger::Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The handler is copied under the lock and called after it, so that it can call back into
      // this object; mutex_ is not recursive and would deadlock.
      handler = channel ? channelLogHandler_ : logHandler_;
    }
    if (handler) handler(id_, line);
  }

  int getStatus() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  // True only for the exact text "true". getProperty takes the lock itself, so none may be held
  // here.
  bool isGenerateManifest() override { return getProperty(kGenerateManifest) == "true"; }
  Brevanto::Dvt::TransferStats getFileStatusList() override { return getStats(); }
  void setStripTargetPrefix(const std::string& prefix) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stripTargetPrefix_ = prefix;
  }
  void setProxy(const std::string& host, const std::string& port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Host "proxy" and port "3128" are kept as "proxy:3128", and two empty values clear the proxy.
    // With one of them empty the colon stays, as in "proxy:".
    proxy_ = host.empty() && port.empty() ? std::string() : host + ":" + port;
  }
  std::string getProxy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxy_;
  }
  void setBandwidthThrottle(uint64_t bitsPerSecond) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throttle_ = bitsPerSecond;
    // Tells a throttle explicitly set to 0 from one never set, as both read back as 0.
    throttleSet_ = true;
  }
  uint64_t getBandwidthThrottle() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return throttle_;
  }
  bool throttleWasSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return throttleSet_;
  }
  void setLogHandler(Brevanto::Dvt::KavlLogger::Handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    logHandler_ = std::move(handler);
  }
  void setChannelLogHandler(Brevanto::Dvt::KavlLogger::Handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    channelLogHandler_ = std::move(handler);
  }

  void subscribeForTransferEvents(EventHandler handler) override { add(events_, std::move(handler)); }
  void subscribeForTransferProgress(ProgressHandler handler) override { add(progress_, std::move(handler)); }
  void subscribeForTransferStateEvents(StateHandler handler) override { add(states_, std::move(handler)); }
  void subscribeForTransferErrors(ErrorHandler handler) override { add(errors_, std::move(handler)); }

  // A scripted failure is thrown before started_ is set, so started() stays false. A second call
  // does nothing until the thread has been joined, even if it has finished playing; after a join,
  // a new call plays the script again.
  void start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!startFailure_.empty()) throw std::runtime_error(startFailure_);
    started_ = true;
    if (thread_.joinable()) return;
    // The new thread first needs mutex_, so it cannot take its copies before start() has stored
    // the thread and returned.
    thread_ = std::thread([this] { play(); });
  }
  // Only counts and wakes the delivery thread; the status stays as it was. The count is never
  // reset, so a cancel before start() makes the tail follow the script at once, and repeated
  // cancels do not repeat the tail.
  bool cancel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++cancels_;
    }
    changed_.notify_all();
    return true;
  }
  // Joins first and only then waits for the hold, so all notifications have been delivered while a
  // held completion still blocks. The join runs without mutex_, which the delivery thread needs to
  // finish.
  void waitForCompletion() override {
    join();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !completionHeld_; });
  }

  // Notification constructors for scripts.
  static Notification progress(const std::string& id, uint64_t bytes, uint64_t total = 1000) {
    return std::make_shared<Brevanto::Dvt::TransferProgress>(id, bytes, total, 0, 0, 0);
  }
  static Notification event(Brevanto::Dvt::TransferEventType type, const std::string& id,
                            const std::map<std::string, std::string>& attributes = {},
                            const std::string& message = "") {
    return std::make_shared<Brevanto::Dvt::TransferEvent>(type, id, attributes, message);
  }
  static Notification state(Brevanto::Dvt::TransferState state, const std::string& id) {
    return std::make_shared<Brevanto::Dvt::TransferStateEvent>(state, id);
  }
  // The error code is always CONNECTION_FAILURE; only the message varies.
  static Notification error(const std::string& id, const std::string& message) {
    return std::make_shared<Brevanto::Dvt::TransferError>(Brevanto::Dvt::CONNECTION_FAILURE, id, message);
  }

 private:
  template <typename Handler>
  void add(std::vector<Handler>& list, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(std::move(handler));
  }

  // The cast is unchecked: it is valid only because playList picks Kind from the notification's
  // own type. Handlers run in the order they subscribed, and an exception leaving one would end
  // the process, as nothing on this thread catches it.
  template <typename Kind, typename Handler>
  static void deliver(const std::vector<Handler>& handlers, const Notification& n) {
    auto typed = std::static_pointer_cast<Kind>(n);
    for (const auto& handler : handlers) handler(typed);
  }

  void play() {
    std::vector<Notification> script;
    std::vector<EventHandler> events;
    std::vector<ProgressHandler> progress;
    std::vector<StateHandler> states;
    std::vector<ErrorHandler> errors;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With these copies, handlers can be called without the lock. A subscriber added later is
      // not reached in this run, not even by the tail.
      script = script_;
      events = events_;
      progress = progress_;
      states = states_;
      errors = errors_;
    }
    playList(script, events, progress, states, errors);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holdForCancel_) return;
    changed_.wait(lock, [this] { return cancels_ > 0 || closing_; });
    // Closing wins over cancelling: if both happened before this thread woke, the tail is dropped.
    if (closing_) return;
    // The tail is read only now, so one set while the thread was waiting is still used.
    const std::vector<Notification> tail = tail_;
    lock.unlock();
    playList(tail, events, progress, states, errors);
  }

  void playList(const std::vector<Notification>& script, const std::vector<EventHandler>& events,
                const std::vector<ProgressHandler>& progress, const std::vector<StateHandler>& states,
                const std::vector<ErrorHandler>& errors) {
    for (const auto& n : script) {
      // Entries must not be null. A type without a case here is skipped silently.
      switch (n->getNotificationType()) {
        case Brevanto::Dvt::kTransferProgressNotification:
          deliver<Brevanto::Dvt::TransferProgress>(progress, n);
          break;
        case Brevanto::Dvt::kTransferErrorNotification:
          deliver<Brevanto::Dvt::TransferError>(errors, n);
          break;
        case Brevanto::Dvt::kTransferEventNotification:
          deliver<Brevanto::Dvt::TransferEvent>(events, n);
          break;
        case Brevanto::Dvt::kTransferStateNotification:
          deliver<Brevanto::Dvt::TransferStateEvent>(states, n);
          break;
        default:
          break;
      }
    }
  }

  void join() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Moving the thread out under the lock lets exactly one caller join it and leaves thread_
      // empty, which is what allows another start().
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    // A subscriber that drops the last share of the transfer ends up here on
    // the delivery thread itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  const std::string id_;
  // Guards every member below except changed_; id_ is const and needs no lock.
  std::mutex mutex_;
  std::vector<Notification> script_;
  Brevanto::Dvt::TransferStats stats_;
  std::map<std::string, std::string> properties_;
  std::vector<EventHandler> events_;
  std::vector<ProgressHandler> progress_;
  std::vector<StateHandler> states_;
  std::vector<ErrorHandler> errors_;
  std::vector<Notification> tail_;
  bool holdForCancel_ = false;
  bool completionHeld_ = false;
  bool closing_ = false;
  bool started_ = false;
  bool throttleSet_ = false;
  int cancels_ = 0;
  // Changes through setStatus alone; playing a state notification does not touch it.
  int status_ = Brevanto::Dvt::IDLE;
  uint64_t throttle_ = 0;
  std::string startFailure_;
  std::string stripTargetPrefix_;
  std::string proxy_;
  Brevanto::Dvt::KavlLogger::Handler logHandler_;
  Brevanto::Dvt::KavlLogger::Handler channelLogHandler_;
  // Shared by the wait for a cancel and the wait for a released completion, hence notify_all:
  // waking a single waiter could pick the wrong one.
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace brevanto::test
