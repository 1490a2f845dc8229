#pragma once
// SubscriptionStateObserver: answers the page's "getautodeliveryinfo" with
// whether auto-delivery is configured here and the ids of its
// subscriptions. While the adapter still validates its subscriptions the
// answer is not known: requests wait, and the next known state answers each
// of them once. A request still waiting after the answer wait (seconds of
// the task scheduler, "13TaskScheduler") is answered with what is known
// then: "true" only when every subscription is settled and valid. So every
// request is answered, also while the portal cannot be reached. The adapter
// reports the state after every change of a subscription (publishState).

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/presence.h"
#include "foundation/qsk/qsk_broadcast_signal.h"
#include "user/autodelivery/auto_delivery_state.h"
#include "user/messaging/session_message.h"

class SubscriptionStateObserver {
 public:
  using Request = MessagingService::SessionMessage;
  // The adapter as it is registered at the moment of a call, or none.
  using SourceFinder = std::function<std::shared_ptr<AutoDeliveryStateSource>()>;

  explicit SubscriptionStateObserver(SourceFinder findAdapter,
                                     std::uint32_t answerWaitSeconds = 10);
  // Requests still waiting are not answered.
  virtual ~SubscriptionStateObserver();
  SubscriptionStateObserver(const SubscriptionStateObserver&) = delete;
  SubscriptionStateObserver& operator=(const SubscriptionStateObserver&) = delete;

  // With the message provider ("11MsgProvider"); none there, nothing to do.
  void subscribe();
  void unsubscribe();
  // Runs the answers under way and drops the waiting requests. A derived
  // class that overrides the answering calls it in its own destructor.
  void stop();

  void onRequest(const Request& request);
  // Keeps the request until the next known state, or the answer wait.
  void observe(const Request& request);
  // Asks the adapter (found by `findAdapter`) for the state and answers the
  // waiting requests, unless it is still being settled.
  void publishState();
  // The same with the adapter at hand (the adapter's own reports).
  void publishState(AutoDeliveryStateSource& adapter);

 protected:
  // Answers every waiting request once, on the signal's workers.
  virtual void broadcastState(const std::string& configured, const std::vector<Json::Value>& ids);
  virtual void publishMessage(const Request& message);
  virtual Request formatResponse(const Request& request, const std::string& configured,
                                 const std::vector<Json::Value>& ids);

 private:
  // Answers one request with the state the adapter reports now.
  void answerNow(const Request& request);

  const SourceFinder findAdapter_;
  const std::uint32_t answerWait_;
  std::shared_ptr<bv::qsk::BroadcastOnceSignal> waiting_;
  std::shared_ptr<logger::logger> log_;
  // What the answer waits' tasks reach the observer through.
  Presence<SubscriptionStateObserver> presence_{this};
};
