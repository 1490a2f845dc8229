#pragma once
// SubscriptionStateObserver: answers the page's "getautodeliveryinfo" with
// whether auto-delivery is configured here and the ids of its
// subscriptions. While the adapter still validates its subscriptions the
// answer is not known: requests wait, and the next known state answers each
// of them once. The adapter reports the state after every change of a
// subscription (publishState).

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_broadcast_signal.h"
#include "user/messaging/session_message.h"

class AutoDeliveryAdapter;

class SubscriptionStateObserver {
 public:
  using Request = MessagingService::SessionMessage;

  SubscriptionStateObserver();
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
  // Keeps the request until the next known state.
  void observe(const Request& request);
  // Asks the adapter ("19AutoDeliveryAdapter") for the state and answers the
  // waiting requests, unless it is still being settled.
  void publishState();
  // The same with the adapter at hand (the adapter's own reports).
  void publishState(AutoDeliveryAdapter& adapter);

 protected:
  // Answers every waiting request once, on the signal's workers.
  virtual void broadcastState(const std::string& configured, const std::vector<Json::Value>& ids);
  virtual void publishMessage(const Request& message);
  virtual Request formatResponse(const Request& request, const std::string& configured,
                                 const std::vector<Json::Value>& ids);

 private:
  std::shared_ptr<bv::qsk::BroadcastOnceSignal> waiting_;
  std::shared_ptr<logger::logger> log_;
};
