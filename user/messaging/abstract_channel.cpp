/*
 * Turns events raised on different threads into one ordered queue of calls. Emitting on the signal
 * reaches dispatch, which hands the delivery to post, and post pushes it to the single-worker
 * pool. Errors go to post directly and so keep their place among the messages. While a task runs,
 * post marks the thread as delivering for this channel, and stop reads that mark to choose between
 * closing and waiting.
 */
#include "user/messaging/abstract_channel.h"

#include <utility>

namespace messaging {

namespace {

// The channel whose delivery is running on this thread, if any.
thread_local const abstract_channel* deliveringChannel = nullptr;

}  // namespace

// The keyed signal of the channel, delivering through the channel's queue.
class abstract_channel::delivery_signal : public bv::qsk::signal<std::string> {
 public:
  explicit delivery_signal(abstract_channel& owner) : owner_(owner) {}

 protected:
  void dispatch(std::function<void()> delivery) override { owner_.post(std::move(delivery)); }

 private:
  abstract_channel& owner_;
};

abstract_channel::abstract_channel()
    : deliveries_(1), signal_(std::make_unique<delivery_signal>(*this)) {}

// The queue is drained in the body, before any member is destroyed, because a callback still
// queued may subscribe or report an error and needs signal_ and the mutexes alive.
abstract_channel::~abstract_channel() { deliveries_.stop(); }

void abstract_channel::post(std::function<void()> task) {
  deliveries_.push([this, task = std::move(task)] {
    // Restored to what it was: a channel let go in a delivery runs its
    // queue inside that delivery.
    struct Reset {
      const abstract_channel* was = deliveringChannel;
      ~Reset() { deliveringChannel = was; }
    } reset;
    deliveringChannel = this;
    task();
  });
}

subscription abstract_channel::subscribe(const std::string& topic,
                                         const message_callback& callback) {
  const auto c = signal_->connect(topic, callback);
  return subscription{c.id, c.key};
}

void abstract_channel::unsubscribe(const subscription& s) { signal_->disconnect({s.id, s.topic}); }

void abstract_channel::setErrorHandler(const error_callback& callback) {
  auto handler = std::make_shared<const error_callback>(callback);
  std::lock_guard<std::mutex> lock(errorMutex_);
  errorHandler_ = std::move(handler);
}

void abstract_channel::clearErrorHandler() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  errorHandler_.reset();
}

void abstract_channel::reportError(const messaging_error& error) {
  std::shared_ptr<const error_callback> handler;
  {
    // The handler is copied under the lock and called later without it, so a callback may replace
    // or clear the handler without deadlock. A call already queued still goes to the old handler.
    std::lock_guard<std::mutex> lock(errorMutex_);
    handler = errorHandler_;
  }
  if (!handler || !*handler) return;
  post([handler, error] { (*handler)(error); });
}

void abstract_channel::stop() {
  // On the delivery thread a wait for the queue would be a wait for itself, so a callback only
  // closes it.
  if (deliveringChannel == this) {
    deliveries_.close();
  } else {
    deliveries_.stop();
  }
}

void abstract_channel::setPresenceCallback(const presence_callback& callback) {
  std::lock_guard<std::mutex> lock(presenceMutex_);
  const auto c = signal_->connect(std::string(kPresenceTopic), callback);
  presenceSubscription_ = subscription{c.id, c.key};
}

void abstract_channel::clearPresenceCallback() {
  std::lock_guard<std::mutex> lock(presenceMutex_);
  // The empty topic means nothing is remembered. The id cannot tell, since ids count from 0 and 0
  // is also the default.
  if (presenceSubscription_.topic.empty()) return;
  unsubscribe(presenceSubscription_);
  presenceSubscription_ = subscription{};
}

void abstract_channel::deliverMessage(const std::string& topic, const message& m) {
  signal_->emit(topic, m);
}

void abstract_channel::deliverPresence(const presence_event& event) {
  signal_->emit(std::string(kPresenceTopic), event);
}

}  // namespace messaging
