#pragma once
// The in-process command bus. Modules subscribe to the command types they
// care about and publish messages; each subscriber gets its own copy of each
// message, on the bus's one delivery thread, in publication order and, within
// one publication, in subscription order. A publisher that wants an answer
// uses request; whoever answers calls reply with a message of the same id.
//
// Registered in the module registry under "14IEventNotifier".

#include <cstdint>
#include <functional>

#include "foundation/module/user_command_message.h"

class IEventNotifier {
 public:
  using Handler = std::function<void(const UserCommandMessage&)>;
  using ReplyCallback = std::function<void(const UserCommandMessage&)>;

  virtual ~IEventNotifier() = default;

  // The connection id: the type in the upper 32 bits, a number counted over
  // all types in the lower 32 bits. `handler` must not be empty.
  virtual std::uint64_t subscribe(UserCommandType type, Handler handler) = 0;
  // Later messages no longer reach the handler; deliveries already queued
  // still run. An unknown id changes nothing.
  virtual void unsubscribe(std::uint64_t connectionId) = 0;
  // Queues the deliveries and returns without waiting for them.
  virtual void notify(const UserCommandMessage& message) = 0;
  // Keeps `callback` under the message's id (replacing one kept there), then
  // notifies.
  virtual void request(const UserCommandMessage& message, ReplyCallback callback) = 0;
  // Runs, on the calling thread, the callback kept under the message's id,
  // once; does nothing when there is none. Subscribers do not see replies.
  virtual void reply(const UserCommandMessage& message) = 0;
};
