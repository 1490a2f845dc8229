/*
 * Pairs each request with its reply by message id, on top of a signal that delivers messages by
 * command type.
 */
#include "framework/process/event_notifier.h"

#include <utility>

void EventNotifier::stop() {
  // Declared before the lock, so the callbacks are destroyed after the mutex is released and their
  // destructors may use the bus.
  std::map<std::string, ReplyCallback> discarded;
  std::lock_guard<std::mutex> lock(replyMutex_);
  discarded.swap(replies_);
}

std::uint64_t EventNotifier::subscribe(UserCommandType type, Handler handler) {
  auto connection = subscriptions_.connect(type, std::move(handler));
  // The type fills the upper 32 bits and the connection id the lower: key 3 with id 5 gives
  // 12884901893, which unsubscribe splits again.
  return (static_cast<std::uint64_t>(connection.key) << 32) | connection.id;
}

void EventNotifier::unsubscribe(std::uint64_t connectionId) {
  subscriptions_.disconnect({static_cast<std::uint32_t>(connectionId & 0xffffffffu),
                             static_cast<UserCommandType>(connectionId >> 32)});
}

void EventNotifier::notify(const UserCommandMessage& message) { subscriptions_.emit(message.getType(), message); }

void EventNotifier::request(const UserCommandMessage& message, ReplyCallback callback) {
  {
    // Stored before the message goes out, since a handler may reply before notify returns.
    std::lock_guard<std::mutex> lock(replyMutex_);
    replies_[message.getId()] = std::move(callback);
  }
  notify(message);
}

void EventNotifier::reply(const UserCommandMessage& message) {
  ReplyCallback callback;
  {
    // Taken out before it runs: a request is answered once, even when two
    // answers arrive at the same time or the callback answers again.
    std::lock_guard<std::mutex> lock(replyMutex_);
    auto found = replies_.find(message.getId());
    if (found == replies_.end()) return;
    callback = std::move(found->second);
    replies_.erase(found);
  }
  callback(message);
}
