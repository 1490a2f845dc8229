#pragma once
// The base of the concrete channels (push service, browser WebSocket). It owns
// what they share: the message callbacks keyed by topic, the presence
// callback, the error callback, and the one delivery thread on which all of
// them run. Messages, presence notices and errors are queued to that thread
// in the order they are raised, so the callbacks of one channel never overlap
// and see events in order, whatever thread received them.
//
// A concrete channel supplies publish and listen, hands what it receives to
// deliverMessage / deliverPresence, reports failures with reportError, and
// supplies a stop for its own reception.

#include <memory>
#include <mutex>
#include <string>

#include "foundation/qsk/qsk_signal.h"
#include "foundation/qsk/qsk_task_pool.h"
#include "user/messaging/channel.h"

namespace messaging {

class abstract_channel : public presence_channel {
 public:
  // Starts the delivery thread.
  abstract_channel();
  // Runs what is still queued, then joins the delivery thread; on that thread
  // (a callback let go of the channel) it runs the queue there and lets the
  // thread end after the callback.
  ~abstract_channel() override;

  abstract_channel(const abstract_channel&) = delete;
  abstract_channel& operator=(const abstract_channel&) = delete;

  subscription subscribe(const std::string& topic, const message_callback& callback) override;
  void unsubscribe(const subscription& s) override;
  void setErrorHandler(const error_callback& callback) override;
  void clearErrorHandler() override;
  // Queues one call of the error callback installed now; nothing without one.
  void reportError(const messaging_error& error) override;
  // Ends delivery for good: what is queued still runs, later events are
  // dropped. From a callback of this channel it returns without waiting.
  void stop() override;

  // Only the last presence callback is remembered (set it once per channel).
  void setPresenceCallback(const presence_callback& callback) override;
  void clearPresenceCallback() override;

 protected:
  // Queues one call of every callback of the topic, in subscription order.
  // A topic whose callbacks take another kind of value (messages emitted
  // under "presence") throws std::logic_error "Type is invalid".
  void deliverMessage(const std::string& topic, const message& m);
  void deliverPresence(const presence_event& event);

 private:
  class delivery_signal;

  void post(std::function<void()> task);

  // Every queued call holds its own copy of its callback.
  bv::qsk::task_pool<std::function<void()>> deliveries_;
  std::unique_ptr<delivery_signal> signal_;
  std::mutex errorMutex_;
  std::shared_ptr<const error_callback> errorHandler_;
  std::mutex presenceMutex_;
  subscription presenceSubscription_;
};

}  // namespace messaging
