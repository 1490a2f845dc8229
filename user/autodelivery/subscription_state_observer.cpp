/*
 * Answers requests for the auto-delivery state by letting two answerers race. observe puts a
 * listener for the request on a one-time signal and schedules a task for the end of the answer
 * wait; a flag shared by the two lets the first one answer and silences the other. publishState
 * asks the adapter and fires the signal unless the state is still being settled. Each answer
 * passes through formatResponse, which decides what the asking session may see.
 */
#include "user/autodelivery/subscription_state_observer.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <utility>

#include "foundation/module/ioc_container.h"
#include "framework/link/brevanto_constants.h"
#include "framework/process/task_scheduler.h"
#include "requests/subscription/dv_portal_subscription.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/msg_provider.h"

namespace {

using Listener = std::function<void(const std::string&, const std::vector<Json::Value>&)>;

// Looked up at each use, so callers must cope with null; they then do nothing.
std::shared_ptr<MsgProvider> provider() { return ioc::Container::find<MsgProvider>(); }

}  // namespace

SubscriptionStateObserver::SubscriptionStateObserver(SourceFinder findAdapter,
                                                     std::uint32_t answerWaitSeconds)
    : findAdapter_(std::move(findAdapter)),
      answerWait_(answerWaitSeconds),
      waiting_(std::make_shared<bv::qsk::BroadcastOnceSignal>()),
      log_(logger::getLogger("SubscriptionStateObserver")) {}

SubscriptionStateObserver::~SubscriptionStateObserver() { stop(); }

void SubscriptionStateObserver::stop() {
  // Both ways to an answer are closed here: the wait's tasks come through presence_, the listeners
  // through the signal. The listeners hold a bare `this`, so the signal has to be stopped before
  // the members go away.
  presence_.leave();
  waiting_->stop();
}

void SubscriptionStateObserver::subscribe() {
  const auto messaging = provider();
  if (!messaging) return;
  if (log_->isEnabled(logger::DEBUG))
    log_->debug("SUBSCRIBE ", brevanto_constants::kGetAutoDeliveryInfo, " in sub channel");
  messaging->subscribe(brevanto_constants::kGetAutoDeliveryInfo,
                       [this](const Request& request) { onRequest(request); });
}

void SubscriptionStateObserver::unsubscribe() {
  const auto messaging = provider();
  if (!messaging) return;
  if (log_->isEnabled(logger::DEBUG))
    log_->debug("UNSUBSCRIBE ", brevanto_constants::kGetAutoDeliveryInfo);
  messaging->unsubscribe(brevanto_constants::kGetAutoDeliveryInfo);
}

void SubscriptionStateObserver::onRequest(const Request& request) {
  if (log_->isEnabled(logger::DEBUG)) log_->debug("Received request message ", request.context);
  // Listening comes before asking. If the state is already known, publishState answers this
  // request at once; the other way round it would sit until the next change or the end of the
  // wait.
  observe(request);
  publishState();
}

void SubscriptionStateObserver::observe(const Request& request) {
  // Whichever comes first answers: the next known state or the wait's end.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  waiting_->connect(Listener([this, request, answered](const std::string& configured,
                                                       const std::vector<Json::Value>& ids) {
    // exchange returns the value from before: the first caller sees false and answers, the later
    // one sees true and stays silent.
    if (!answered->exchange(true)) publishMessage(formatResponse(request, configured, ids));
  }));
  const auto scheduler = ioc::Container::find<TaskScheduler>();
  // Without a scheduler the request has no time limit and is answered by the next known state
  // alone.
  if (!scheduler) return;
  auto late = presence_.bind([request, answered](SubscriptionStateObserver& self) {
    if (answered->exchange(true)) return;
    if (self.log_->isEnabled(logger::INFO))
      self.log_->info("Auto delivery is not settled yet: answering ", request.context,
                      " with what is known");
    self.answerNow(request);
  });
  scheduler->scheduleTask(answerWait_, late);
}

void SubscriptionStateObserver::answerNow(const Request& request) {
  const auto adapter = findAdapter_ ? findAdapter_() : nullptr;
  std::vector<Json::Value> ids;
  const bool configured =
      adapter && adapter->reportConfigurationState(ids) == AutoDeliveryConfigState::CONFIGURED;
  // At the end of the wait anything but CONFIGURED, also a missing adapter or a state still being
  // settled, is answered as "false" with no ids.
  if (!configured) ids.clear();
  publishMessage(formatResponse(request, configured ? "true" : "false", ids));
}

void SubscriptionStateObserver::publishState() {
  const auto adapter = findAdapter_ ? findAdapter_() : nullptr;
  if (!adapter) {
    if (log_->isEnabled(logger::ERROR))
      log_->error("No auto delivery adapter to ask for the state");
    return;
  }
  publishState(*adapter);
}

void SubscriptionStateObserver::publishState(AutoDeliveryStateSource& adapter) {
  std::vector<Json::Value> ids;
  const AutoDeliveryConfigState state = adapter.reportConfigurationState(ids);
  switch (state) {
    // Nothing is broadcast, because that would use up the waiting listeners on an unsettled state.
    // They stay for the next report.
    case AutoDeliveryConfigState::CONFIGURING: return;
    case AutoDeliveryConfigState::CONFIGURED: broadcastState("true", ids); return;
    // The ids go along here even though the answer is "false", unlike in answerNow.
    default: broadcastState("false", ids);
  }
}

void SubscriptionStateObserver::broadcastState(const std::string& configured,
                                               const std::vector<Json::Value>& ids) {
  waiting_->broadcast(configured, ids);
}

void SubscriptionStateObserver::publishMessage(const Request& message) {
  if (const auto messaging = provider()) messaging->publish(message);
}

SubscriptionStateObserver::Request SubscriptionStateObserver::formatResponse(
    const Request& request, const std::string& configured, const std::vector<Json::Value>& ids) {
  // The adapter lists its subscriptions as objects; the page gets their ids.
  // A link's session (any web site can make a link) learns only of those
  // it set up itself.
  const bool linked = !request.linkHost.empty();
  // Needed for link sessions alone. If there is no adapter, the test below lets no id through for
  // them.
  const auto adapter = linked && findAdapter_ ? findAdapter_() : nullptr;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> held;
  for (const Json::Value& id : ids) {
    std::string name;
    if (id.isObject()) {
      name = id.get(subscription_keys::kAutoDeliveryId, "").asString();
    } else if (id.isString()) {
      name = id.asString();
    } else {
      // An entry that is neither an object nor a string has no id to show.
      continue;
    }
    if (linked && !(adapter && adapter->setUpBy(request, name))) continue;
    names.push_back(name);
    if (id.isObject() && id[subscription_keys::kHeld].isString())
      held.emplace_back(name, id[subscription_keys::kHeld].asString());
  }
  // For a link session "configured" means configured by itself. With subscriptions A and B of
  // which it set up B, it gets the given state and B; if it set up neither, it gets "false" and an
  // empty list.
  const std::string shown = linked && names.empty() ? std::string("false") : configured;
  return MessageFormatter().formatAutoDeliveryInfoResponse(request, shown, names, held);
}
