#pragma once
// The command bus of a process (IEventNotifier) as a module. It delivers from
// construction on, before initialize or start; stop forgets every request
// still waiting for its reply. Destroying it still delivers what was queued.
// Handlers run one at a time on the bus's thread and may use the bus
// themselves; one that throws is logged and the next delivery goes on. A
// subscriber must outlive the deliveries already queued for it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/i_process_module.h"
#include "foundation/qsk/qsk_async_signal.h"

class EventNotifier : public IProcessModule, public IEventNotifier {
 public:
  EventNotifier() = default;

  std::string getName() const override { return "EventNotifier"; }
  void initialize() override {}
  void start() override {}
  void stop() override;
  void cleanup() override {}

  std::uint64_t subscribe(UserCommandType type, Handler handler) override;
  void unsubscribe(std::uint64_t connectionId) override;
  void notify(const UserCommandMessage& message) override;
  void request(const UserCommandMessage& message, ReplyCallback callback) override;
  void reply(const UserCommandMessage& message) override;

 private:
  // Declared before the signal, so the deliveries drained when the signal is
  // destroyed can still reply.
  std::mutex replyMutex_;
  std::map<std::string, ReplyCallback> replies_;
  bv::qsk::async_signal<UserCommandType> subscriptions_;
};
