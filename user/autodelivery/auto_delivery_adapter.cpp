/*
 * Keeps the auto delivery subscriptions of this machine and, for those allowed to run, one
 * transfer generator per subscription id. Page requests come in through the message provider and
 * commands through the event notifier; portal checks are posted to a worker, and a subscription
 * reported valid comes back as a command that either starts its generator or holds it. A held one
 * is reported with its reason and checked again later, until its folder is confirmed or the
 * portal's answer changes. The subscription, generator and page maps each have their own mutex,
 * and generators, scheduler and notifier are called with none of them locked. start() has to run
 * before requests are served, and stop() undoes it.
 */
#include "user/autodelivery/auto_delivery_adapter.h"

#include "foundation/config/i_json_config.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"
#include "user/autodelivery/auto_delivery_download.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/msg_provider.h"
#include "user/portal/chosen_folders.h"

namespace keys = subscription_keys;

namespace {

// The one page context answered by this class itself; the other three subscribed below go to
// initBrowser_.
constexpr char kFolderSelect[] = "autodeliveryfolderselect";

// The message provider; none in a process without page messaging.
std::shared_ptr<MsgProvider> provider() { return ioc::Container::find<MsgProvider>(); }

}  // namespace

// The state observer finds the adapter through the container: no shared pointer owns the object
// while its constructor runs, so weak_from_this() would still be empty here.
AutoDeliveryAdapter::AutoDeliveryAdapter(AutoDeliveryTiming timing,
                                         AutoDeliveryUpload::QueueFactory makeQueue)
    : timing_(timing),
      makeQueue_(std::move(makeQueue)),
      initLocal_(std::make_shared<AutoDeliveryInitLocal>(timing)),
      initHelper_(std::make_shared<AutoDeliveryInitHelper>(timing)),
      logger_(logger::getLogger("AutoDeliveryAdapter")),
      stateObserver_([] { return ioc::Container::find<AutoDeliveryAdapter>(); },
                     timing.stateAnswerWait) {}

// worker_ is null when start() was never called.
AutoDeliveryAdapter::~AutoDeliveryAdapter() {
  if (worker_) worker_->stop();
}

// The adapter must already be owned by a shared pointer, since the handlers registered from here
// hold it weakly. The worker is new on each start, while initBrowser_ is made once and kept over a
// stop and restart.
void AutoDeliveryAdapter::start() {
  shuttingDown_ = false;
  worker_ = std::make_shared<SubscriptionWorker>();
  if (!initBrowser_) {
    std::weak_ptr<AutoDeliveryAdapter> weak = weak_from_this();
    initBrowser_ = std::make_shared<AutoDeliveryInitBrowser>(
        [](const MessagingService::SessionMessage& response) {
          // Looked up for each response, so a provider that is absent means the response is
          // dropped.
          if (const auto messaging = provider()) messaging->publish(response);
        },
        [weak](std::function<void()> call) {
          // Work that initBrowser_ hands over runs on the adapter's worker; once the adapter is
          // gone it is dropped.
          if (const auto self = weak.lock())
            self->onWorker([call = std::move(call)](AutoDeliveryAdapter&) { call(); });
        },
        timing_,
        [weak](const AutoDeliveryInitBrowser::SetUp& setUp) {
          const auto self = weak.lock();
          if (!self) return;
          // An empty direction means that the page has so far just named the subscription; with a
          // direction it sets it up, and folders picked earlier can be matched to it.
          if (setUp.direction.empty()) {
            self->pageNamedSubscription(setUp.page, setUp.id);
          } else {
            self->pageStartsSubscription(setUp.page, setUp.id, setUp.direction, setUp.folder,
                                         setUp.link);
          }
        });
  }
  subscribeContexts();
  // Must come before loadStoredTokens(): a validation's result arrives as a command, and one sent
  // before these handlers exist would leave its subscription stored but not started.
  subscribeCommands();
  loadStoredTokens();
  // After the stored subscriptions are held: none of them counts as settled.
  stateObserver_.subscribe();
}

// The flag is set first, so that commands arriving during the shutdown start no new validation or
// generator. The stored subscriptions stay in their map.
void AutoDeliveryAdapter::stop() {
  shuttingDown_ = true;
  unsubscribeContexts();
  stateObserver_.unsubscribe();
  unsubscribeCommands();
  // Without an id this drops all waiting checks. checkAgainLater() reads the flag under the same
  // lock, so a check is either entered before this call and removed here, or refused.
  dropLaterCheck();
  removeAllGenerators();
  if (worker_) worker_->stop();
}

// Runs the task on the worker, or at once on the caller's thread while there is no worker; so a
// caller must hold no lock that the task takes. A queued task does not keep the adapter alive and
// does nothing once it is gone.
void AutoDeliveryAdapter::onWorker(std::function<void(AutoDeliveryAdapter&)> task) {
  std::weak_ptr<AutoDeliveryAdapter> weak = weak_from_this();
  auto run = [weak, task = std::move(task)] {
    if (const auto self = weak.lock()) task(*self);
  };
  if (worker_) {
    worker_->post(std::move(run));
  } else {
    run();
  }
}

void AutoDeliveryAdapter::subscribeContexts() {
  const auto messaging = provider();
  if (!messaging) return;
  std::weak_ptr<AutoDeliveryAdapter> weak = weak_from_this();
  // Copied from initBrowser_ as it is now, so start() has to make that object first; otherwise the
  // three browser handlers would lock an empty pointer and ignore their requests.
  std::weak_ptr<AutoDeliveryInitBrowser> browser = initBrowser_;
  using Request = MessagingService::SessionMessage;
  const std::pair<const char*, std::function<void(const Request&)>> handlers[] = {
      {kFolderSelect,
       [weak](const Request& request) {
         if (const auto self = weak.lock()) self->processAutoDeliveryFolderSelect(request);
       }},
      {AutoDeliveryInitBrowser::kSaveToken,
       [browser](const Request& request) {
         if (const auto self = browser.lock()) self->handleSaveTokenRequest(request);
       }},
      {AutoDeliveryInitBrowser::kInitAutoDelivery,
       [browser](const Request& request) {
         if (const auto self = browser.lock()) self->handleInitAutodeliveryRequest(request);
       }},
      {AutoDeliveryInitBrowser::kTerminateAutoDelivery,
       [browser](const Request& request) {
         if (const auto self = browser.lock()) self->handleTerminateAutoDeliveryRequest(request);
       }},
  };
  for (const auto& [context, handler] : handlers) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("SUBSCRIBE ", context, " in sub channel");
    messaging->subscribe(context, handler);
    // Recorded so that unsubscribeContexts() withdraws just what was subscribed here. Without a
    // provider the list stays empty and there is nothing to withdraw.
    contexts_.push_back(context);
  }
}

void AutoDeliveryAdapter::unsubscribeContexts() {
  if (contexts_.empty()) return;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("unsubscribing all contexts in sub channel ");
  if (const auto messaging = provider()) {
    for (const std::string& context : contexts_) messaging->unsubscribe(context);
  }
  contexts_.clear();
}

// Shows no chooser itself: the page's request goes out as a command, with the whole request as
// JSON in the payload and what identifies the asking page beside it as parameters.
void AutoDeliveryAdapter::processAutoDeliveryFolderSelect(
    const MessagingService::SessionMessage& request) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(" in processAutoDeliveryFolderSelect");
  UserCommandMessage command(UserCommandType::AUTO_DELIVERY_FOLDER_SELECT);
  MessageFormatter formatter;
  command.setPayload(json_forms::styled(formatter.toJson(request)));
  // The envelope names no connection: the pick must go to the page that asked.
  command.setParam(kFolderSelectConnection, std::to_string(request.connection));
  command.setParam(kFolderSelectLinkHost, request.linkHost);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("publish event: ", UserCommandMessage::typeName(command.getType()));
  }
  ioc::Container::get<IEventNotifier>()->notify(command);
}

// Each command is bound to a method through a weak reference, so a message that arrives after the
// adapter is gone is ignored. The connection numbers are kept for unsubscribeCommands().
void AutoDeliveryAdapter::subscribeCommands() {
  auto bus = ioc::Container::get<IEventNotifier>();
  std::weak_ptr<AutoDeliveryAdapter> weak = weak_from_this();
  const std::pair<UserCommandType, void (AutoDeliveryAdapter::*)(const UserCommandMessage&)>
      handlers[] = {
          {UserCommandType::SUBSCRIPTION_VALID, &AutoDeliveryAdapter::handleSubscriptionValid},
          {UserCommandType::SUBSCRIPTION_INVALID, &AutoDeliveryAdapter::handleSubscriptionInvalid},
          {UserCommandType::AUTO_DELIVERY_MONITOR_DONE, &AutoDeliveryAdapter::handleMonitorDone},
          {UserCommandType::AUTO_DELIVERY_TERMINATE, &AutoDeliveryAdapter::handleTerminate},
      };
  for (const auto& [type, handler] : handlers) {
    // The capture "handler = handler" makes a copy under the same name, because C++17 does not let
    // a lambda capture a structured binding directly.
    connections_.push_back(
        bus->subscribe(type, [weak, handler = handler](const UserCommandMessage& message) {
          if (const auto self = weak.lock()) ((*self).*handler)(message);
        }));
  }
  for (const UserCommandType type :
       {UserCommandType::NETWORK_IP_CHANGED, UserCommandType::NETWORK_CONNECTIVITY_CHANGED}) {
    connections_.push_back(bus->subscribe(type, [weak](const UserCommandMessage& message) {
      if (const auto self = weak.lock()) self->handleNetworkChange(message);
    }));
  }
}

void AutoDeliveryAdapter::handleNetworkChange(const UserCommandMessage& message) {
  // "Network ip changed" comes when the network is up again; a connectivity
  // change says which way it went.
  if (message.getType() == UserCommandType::NETWORK_CONNECTIVITY_CHANGED &&
      message.getParam(user_command_params::kNetworkIsConnected) != "true") {
    // Any value but "true" counts as still offline, where a retry would be of no use.
    return;
  }
  if (shuttingDown_) return;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("network is back: retrying the waiting portal calls now");
  // Posted to the same worker as the validations, so the notifier's thread does not carry out the
  // retries itself.
  onWorker([](AutoDeliveryAdapter& self) {
    self.initLocal_->retryNow();
    self.initHelper_->retryNow();
  });
}

void AutoDeliveryAdapter::unsubscribeCommands() {
  if (connections_.empty()) return;
  auto bus = ioc::Container::get<IEventNotifier>();
  for (const std::uint64_t connection : connections_) bus->unsubscribe(connection);
  connections_.clear();
}

// Each stored token becomes a subscription that knows just its id and token. Nothing is started
// here: direction and folder come with the validation's result, and handleSubscriptionValid() goes
// on from there.
void AutoDeliveryAdapter::loadStoredTokens() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("checking for auto delivery tokens");
  const auto tokens = ioc::Container::get<IJsonConfig>()->getTokens();
  if (tokens.empty()) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("no auto delivery tokens were found (AutoDeliveryAdapter)");
    return;
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("found ", tokens.size(), " auto delivery tokens");
  for (const auto& [id, token] : tokens) {
    auto subscription = std::make_shared<DVUserSubscription>();
    subscription->setAutoDeliveryId(id);
    subscription->setToken(token);
    // Held before its validation reports, so a "Subscription invalid"
    // finds it to remove.
    storeSubscription(id, subscription);
    // Validation fills in its own copy: the held one is read under the lock
    // meanwhile, and is replaced once the subscription proves valid.
    onWorker([copy = std::make_shared<DVUserSubscription>(*subscription)](
                 AutoDeliveryAdapter& self) { self.initLocal_->startValidation(copy); });
  }
}

// Replaces the pointer and leaves the old object unchanged, so whoever got it from
// getSubscription() can go on reading it.
void AutoDeliveryAdapter::storeSubscription(const std::string& autoDeliveryId,
                                            std::shared_ptr<DVUserSubscription> subscription) {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  subscriptions_[autoDeliveryId] = std::move(subscription);
}

// Null for an unknown id. The returned pointer stays usable after the lock is released, even if
// the entry is replaced or erased.
std::shared_ptr<DVUserSubscription> AutoDeliveryAdapter::getSubscription(
    const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  const auto it = subscriptions_.find(autoDeliveryId);
  return it == subscriptions_.end() ? nullptr : it->second;
}

// Takes a validation's result from the bus, both for a first start and for a subscription that
// already runs, whose generator is then given the new data.
void AutoDeliveryAdapter::handleSubscriptionValid(const UserCommandMessage& command) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("AutoDeliveryAdapter::handleSubscriptionValid");
  if (shuttingDown_) {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Skip adding Auto Delivery TransferGenerator because app is shutting down");
    return;
  }
  auto subscription = std::make_shared<DVUserSubscription>(command);
  const std::string id = subscription->getAutoDeliveryId();
  // Without a direction there is no kind of generator to choose; what was stored before stays as
  // it is.
  if (subscription->getPortalSubscription()->getTransferDirection().empty()) return;
  // The bus carries no token: it is looked up where it is kept.
  subscription->setToken(ioc::Container::get<IJsonConfig>()->getToken(id));
  // Stored before the decision to start or hold: a later check builds its command from the stored
  // entry and should find this version.
  storeSubscription(id, subscription);
  startOrHold(subscription);
}

// Starts the subscription when holdReason() has nothing against it, otherwise stops it and
// schedules another check. The verdict is left in held_, where confirmFolder() and the state
// report read it; callers must not hold subscriptionMutex_ or generatorMutex_.
void AutoDeliveryAdapter::startOrHold(const std::shared_ptr<DVUserSubscription>& subscription) {
  const std::string id = subscription->getAutoDeliveryId();
  const std::string reason = holdReason(*subscription);
  std::string why;
  if (!reason.empty()) {
    const auto portal = subscription->getPortalSubscription();
    why = "its folder " + portal->getFolder();
    if (reason == kDirectionChanged) {
      why += " was chosen on this machine for the other direction, not for " +
             portal->getTransferDirection();
    } else if (reason == kDirectionNotKept) {
      why +=
          " was chosen by an earlier version, which kept no direction, and is read for no "
          "upload until confirmed";
    } else {
      why += " was not chosen on this machine";
    }
  }
  // One running on a folder chosen before stops before anyone reads it as held.
  if (!reason.empty()) removeGenerator(id);
  // True when the same text was logged for this id before. The text contains the folder and the
  // cause, so a repeated hold drops to DEBUG, while another folder or another cause warns again.
  bool told = false;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    if (reason.empty()) {
      // The logged text is forgotten together with the hold, so a subscription that ran and is
      // held again gets a new warning.
      held_.erase(id);
      heldSaid_.erase(id);
    } else {
      held_[id] = reason;
      // A held subscription is checked every period: the log says it once.
      std::string& said = heldSaid_[id];
      told = said == why;
      said = why;
    }
  }
  if (!reason.empty()) {
    if (logger_->isEnabled(told ? logger::DEBUG : logger::WARN)) {
      const std::string line = "Auto delivery " + id + " not started: " + why;
      if (told) {
        logger_->debug(line);
      } else {
        logger_->warn(line);
      }
    }
    checkAgainLater(*subscription);
    notifyConfigured(subscription, reason);
    return;
  }
  // A check left over from an earlier hold is no longer needed.
  dropLaterCheck(id);
  // False has two meanings: a generator for this id exists already, or the direction has none. The
  // lookup that follows tells them apart: an existing one gets the new subscription data, and with
  // none there is nothing to start or announce.
  const bool made = addGenerator(subscription);
  const auto generator = getGenerator(id);
  if (!generator) return;
  if (!made) generator->updateSubscription(subscription);
  generator->start();
  notifyConfigured(subscription);
}

// Enters at most one waiting check per id, in three steps: reserve the entry under the lock,
// schedule without it, then lock again to note the task id, provided the entry is still this
// call's own.
void AutoDeliveryAdapter::checkAgainLater(const DVUserSubscription& subscription) {
  const std::string id = subscription.getAutoDeliveryId();
  std::uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    // Read under the lock that stop() drops the checks under.
    if (shuttingDown_ || laterChecks_.count(id) != 0) return;
    // The number tells this check from a later one for the same id. If check 1 is dropped and
    // check 2 entered, a late task or caller of 1 finds number 2 and leaves the entry alone.
    number = ++laterCheckNumber_;
    laterChecks_[id] = {number, {}};
  }
  const std::int32_t frequency = subscription.getPortalSubscription()->getTransferFrequency();
  // Compared as signed numbers, so zero or a negative frequency gives the minimum; a frequency of
  // -1 converted first would become 4294967295 and pass as a very long period.
  const std::uint32_t period =
      frequency < static_cast<std::int32_t>(DVPortalSubscription::kMinTransferFrequency)
          ? DVPortalSubscription::kMinTransferFrequency
          : static_cast<std::uint32_t>(frequency);
  const auto scheduler = ioc::Container::find<TaskScheduler>();
  std::weak_ptr<AutoDeliveryAdapter> weak = weak_from_this();
  // The scheduler is called without the lock: its task takes it.
  const std::string task = scheduler ? scheduler->scheduleTask(period,
                                                               [weak, id, number] {
                                                                 if (const auto self = weak.lock())
                                                                   self->laterCheckDue(id, number);
                                                               })
                                     : std::string();
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    const auto it = laterChecks_.find(id);
    if (it != laterChecks_.end() && it->second.number == number) {
      // Nothing was scheduled, so the reservation goes: left in place, it would make later calls
      // for this id return early.
      if (task.empty()) {
        laterChecks_.erase(it);
      } else {
        it->second.task = task;
      }
    } else {
      // The entry was dropped, or its task already ran, between the two locks. dropLaterCheck()
      // could not see the task id then, so stopping the task is left to this call.
      dropped = true;
    }
  }
  if (dropped && scheduler && !task.empty()) scheduler->stopTask(task);
  if (task.empty() && logger_->isEnabled(logger::WARN))
    logger_->warn("Auto delivery ", id, " is held and cannot be checked again before a restart");
}

// Called by the scheduler's task. An entry that is missing or has another number means this check
// no longer counts.
void AutoDeliveryAdapter::laterCheckDue(const std::string& autoDeliveryId, std::uint64_t number) {
  std::shared_ptr<DVUserSubscription> held;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    const auto it = laterChecks_.find(autoDeliveryId);
    // Dropped, or another check took its place, meanwhile.
    if (it == laterChecks_.end() || it->second.number != number) return;
    // Erased before the portal is asked, because checkAgainLater() refuses a new check while an
    // entry exists and the answer may hold the subscription once more.
    laterChecks_.erase(it);
    const auto found = subscriptions_.find(autoDeliveryId);
    if (found != subscriptions_.end()) held = found->second;
  }
  // As after a pass: the portal is asked again, and its answer starts or
  // holds it.
  if (held) handleMonitorDone(held->toCommandMessage(UserCommandType::AUTO_DELIVERY_MONITOR_DONE));
}

// Drops the check of one id, or all of them when the id is empty. Task ids are collected under the
// lock and stopped after it, since a scheduled task takes the same lock.
void AutoDeliveryAdapter::dropLaterCheck(const std::string& autoDeliveryId) {
  std::vector<std::string> tasks;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    for (auto it = laterChecks_.begin(); it != laterChecks_.end();) {
      if (!autoDeliveryId.empty() && it->first != autoDeliveryId) {
        ++it;
        continue;
      }
      // An empty task id means checkAgainLater() is still scheduling; erasing the entry tells it
      // to stop the task itself.
      if (!it->second.task.empty()) tasks.push_back(it->second.task);
      it = laterChecks_.erase(it);
    }
  }
  if (tasks.empty()) return;
  const auto scheduler = ioc::Container::find<TaskScheduler>();
  if (!scheduler) return;
  for (const std::string& task : tasks) scheduler->stopTask(task);
}

// Clears all that is kept for the id and shuts its generator down at once. The notice comes last,
// so a state report made then no longer counts the subscription.
void AutoDeliveryAdapter::handleSubscriptionInvalid(const UserCommandMessage& command) {
  const std::string id = command.getParam(keys::kAutoDeliveryId);
  initHelper_->removeToken(id);
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    subscriptions_.erase(id);
    held_.erase(id);
    heldSaid_.erase(id);
  }
  dropLaterCheck(id);
  // Built from the command and not from the stored entry, so the notice goes out even for an id
  // that was not in the map.
  const DVUserSubscription subscription(command);
  removeGenerator(id);
  notifyNotConfigured(subscription);
}

// Reached from the bus after a generator's pass and directly from laterCheckDue() for a held
// subscription. Either way the portal is asked again on the worker.
void AutoDeliveryAdapter::handleMonitorDone(const UserCommandMessage& command) {
  if (shuttingDown_) {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Skip validating Auto Delivery subscription because app is shutting down");
    return;
  }
  const std::string id = command.getParam(keys::kAutoDeliveryId);
  // The token the pass ran with, to end its session should it be gone.
  std::string lastToken;
  // Read now and not in the queued task, because the generator may be removed before that runs. A
  // held subscription has no generator, and its last token stays empty.
  if (const auto generator = getGenerator(id)) lastToken = generator->subscription()->getToken();
  onWorker([command, lastToken](AutoDeliveryAdapter& self) {
    self.initLocal_->validateMonitorSubscription(command, lastToken);
  });
}

// Takes the subscription out of the map but lets its generator end through shutdownLater(), unlike
// handleSubscriptionInvalid(), which uses shutdownNow().
void AutoDeliveryAdapter::handleTerminate(const UserCommandMessage& command) {
  const std::string id = command.getParam(keys::kAutoDeliveryId);
  std::shared_ptr<DVUserSubscription> stored;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex_);
    const auto it = subscriptions_.find(id);
    if (it != subscriptions_.end()) {
      stored = it->second;
      subscriptions_.erase(it);
    }
    held_.erase(id);
    heldSaid_.erase(id);
  }
  dropLaterCheck(id);
  stopGenerator(id);
  if (stored) {
    // The notice is made from the entry taken out above, so a second terminate for the same id
    // finds none and just logs.
    notifyNotConfigured(*stored);
  } else if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("no Auto Delivery subscription to terminate for id: ", id);
  }
}

// Returns an empty string when the subscription may run, otherwise the reason that is reported as
// its hold. The portal names the folder, but a pick recorded on this machine has to allow it.
std::string AutoDeliveryAdapter::holdReason(const DVUserSubscription& subscription) {
  const auto portal = subscription.getPortalSubscription();
  const std::string direction = portal->getTransferDirection();
  const std::string id = subscription.getAutoDeliveryId();
  const std::string folder = portal->getFolder();
  // Any other direction is not held, but makeGenerator() has no generator for it either.
  if (direction != keys::kUpload && direction != keys::kDownload) return {};
  ChosenFolders chosen;
  ChosenFolders::Picked picked = chosen.pickOf(id, folder);
  // An earlier version's pick took this subscription's downloads there; the
  // client reads it only once it says so.
  if (picked == ChosenFolders::Picked::directionNotKept && direction == keys::kDownload &&
      chosen.keepForDownloads(id, folder)) {
    // Read again because keepForDownloads() has just changed the record.
    picked = chosen.pickOf(id, folder);
  }
  // Uploads need a pick made for uploads. Downloads are less strict: a folder open to every
  // download will do. So a folder picked for downloads whose subscription the portal turned into
  // an upload falls through to kDirectionChanged.
  if (direction == keys::kUpload) {
    if (picked == ChosenFolders::Picked::forUploads) return {};
  } else if (chosen.takesDownloadsOf(id, folder)) {
    // Picked for its downloads, or where every download may go.
    return {};
  }
  if (picked == ChosenFolders::Picked::no) return kFolderNotChosen;
  if (picked == ChosenFolders::Picked::directionNotKept) return kDirectionNotKept;
  // Picked here, but for the other way: the portal turned it round.
  return kDirectionChanged;
}

// Notes which subscription a page is dealing with. Its direction stays empty until
// pageStartsSubscription() supplies it, so a folder picked for a direction in between waits in
// pagePicks_.
void AutoDeliveryAdapter::pageNamedSubscription(const std::string& session,
                                                const std::string& autoDeliveryId) {
  if (session.empty() || autoDeliveryId.empty()) return;
  std::lock_guard<std::mutex> lock(pagesMutex_);
  Named& named = pageSubscriptions_.use(session);
  // Another subscription's direction is not this one's.
  if (named.id != autoDeliveryId) named = {autoDeliveryId, ""};
}

// Serves the order "folder first, subscription second"; folderPicked() serves the reverse. Waiting
// picks that fit are saved for the id and the rest go back. With an upload pick of /a and a
// download pick of /b waiting, a page that starts an upload gets /a saved, and /b waits on.
void AutoDeliveryAdapter::pageStartsSubscription(const std::string& session,
                                                 const std::string& autoDeliveryId,
                                                 const std::string& direction,
                                                 const std::string& folder, bool link) {
  if (session.empty() || autoDeliveryId.empty() || direction.empty()) return;
  std::vector<Pick> waiting;
  {
    std::lock_guard<std::mutex> lock(pagesMutex_);
    // A link's later picks still wait for a question.
    if (!link) pageSubscriptions_.use(session) = {autoDeliveryId, direction};
    if (auto taken = pagePicks_.take(session)) waiting = std::move(*taken);
  }
  // For a link the folder has to match as well as the direction. One that resolves to nothing
  // matches no pick, not even a pick that also resolves to nothing.
  const std::string named = link ? ChosenFolders::resolve(folder) : std::string();
  std::vector<Pick> still;
  ChosenFolders chosen;
  for (Pick& pick : waiting) {
    const bool its = pick.direction == direction &&
                     (!link || (!named.empty() && ChosenFolders::resolve(pick.folder) == named));
    if (its) {
      chosen.addDeliveryFolder(autoDeliveryId, pick.folder, pick.direction);
    } else {
      still.push_back(std::move(pick));
    }
  }
  if (still.empty()) return;
  std::lock_guard<std::mutex> lock(pagesMutex_);
  std::vector<Pick>& kept = pagePicks_.use(session);
  // Put in front, because newer picks may have arrived while the lock was released; the order of
  // picking is kept.
  kept.insert(kept.begin(), std::make_move_iterator(still.begin()),
              std::make_move_iterator(still.end()));
}

// Saves the pick at once if the page has already started a subscription of the same direction,
// otherwise keeps it for pageStartsSubscription(). Picks for a link take the waiting path in every
// case.
void AutoDeliveryAdapter::folderPicked(const std::string& session, const std::string& folder,
                                       const std::string& direction, bool link) {
  if (session.empty()) return;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(pagesMutex_);
    const Named* named = link ? nullptr : pageSubscriptions_.find(session);
    if (named == nullptr || named->direction != direction) {
      // Kept for a subscription of its direction the page sets up next, or
      // for the question that names it.
      pagePicks_.use(session).push_back({folder, direction});
      return;
    }
    // Copied out because the pointer leads into a map guarded by pagesMutex_, while saving the
    // choice happens after the lock is released.
    id = named->id;
  }
  ChosenFolders().addDeliveryFolder(id, folder, direction);
}

// False before the first start(), when initBrowser_ does not exist yet.
bool AutoDeliveryAdapter::setUpBy(const MessagingService::SessionMessage& request,
                                  const std::string& id) {
  return initBrowser_ && initBrowser_->setUpBy(request, id);
}

// Saves the user's choice, then tries to start the subscription with it. A false result does not
// take the saved choice back. The reason is put in why, if given, as a part of a sentence for the
// caller to complete.
bool AutoDeliveryAdapter::confirmFolder(const std::string& autoDeliveryId,
                                        const std::string& folder, const std::string& direction,
                                        std::string* why) {
  const auto tell = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  const std::shared_ptr<DVUserSubscription> subscription = getSubscription(autoDeliveryId);
  if (!subscription) return tell("it is no longer set up");
  // Kept for what the chooser named and the user agreed to, whatever the
  // portal made of the subscription meanwhile.
  ChosenFolders chosen;
  if (!chosen.addDeliveryFolder(autoDeliveryId, folder, direction)) {
    return tell("the choice could not be saved in " + chosen.file().toString());
  }
  if (shuttingDown_) return tell("Brevanto is quitting");
  const std::string now = subscription->getPortalSubscription()->getTransferDirection();
  if (now == direction && heldReason(autoDeliveryId).empty()) return true;  // it runs already
  // A subscription running the other way meanwhile stops here.
  startOrHold(subscription);
  // startOrHold() returns nothing, so its verdict is read back from held_.
  if (heldReason(autoDeliveryId).empty()) return true;
  // For a folder confirmed for uploads that the portal has since made a download, the text says
  // that it became a download and that the folder is kept for its uploads.
  if (now != direction) {
    const bool upload = direction == keys::kUpload;
    return tell(std::string("its portal made it ") + (upload ? "a download" : "an upload") +
                " while the folder was being chosen, and the folder is kept for its " +
                (upload ? "uploads" : "downloads"));
  }
  // The direction fits and the choice was saved, so what remains is that the portal names a
  // different folder from the one chosen.
  return tell("its portal names the folder " + subscription->getPortalSubscription()->getFolder() +
              ", not " + folder);
}

// Empty both for a subscription that is not held and for an unknown id.
std::string AutoDeliveryAdapter::heldReason(const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  const auto it = held_.find(autoDeliveryId);
  return it == held_.end() ? std::string() : it->second;
}

std::shared_ptr<AutoDeliveryTransferGenerator> AutoDeliveryAdapter::makeGenerator(
    const std::shared_ptr<DVUserSubscription>& subscription) {
  const std::string direction = subscription->getPortalSubscription()->getTransferDirection();
  if (direction == keys::kDownload)
    return std::make_shared<AutoDeliveryDownload>(subscription, timing_);
  if (direction == keys::kUpload)
    return std::make_shared<AutoDeliveryUpload>(subscription, timing_, makeQueue_);
  // Callers must expect null for a direction that is neither download nor upload.
  return nullptr;
}

// The test for an existing id and the insertion share one lock, so two calls for the same id
// cannot both add a generator. The analytics event follows outside the lock, once for each
// generator added.
bool AutoDeliveryAdapter::addGenerator(const std::shared_ptr<DVUserSubscription>& subscription) {
  std::shared_ptr<AutoDeliveryTransferGenerator> generator;
  {
    std::lock_guard<std::mutex> lock(generatorMutex_);
    const std::string id = subscription->getAutoDeliveryId();
    if (generators_.count(id) != 0) return false;
    generator = makeGenerator(subscription);
    if (!generator) return false;
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Adding ", generator->getName(), " to map, id: ", generator->getId());
    generators_[id] = generator;
  }
  generator->reportAnalyticsEvent("auto-delivery-enabled");
  return true;
}

std::shared_ptr<AutoDeliveryTransferGenerator> AutoDeliveryAdapter::getGenerator(
    const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(generatorMutex_);
  const auto it = generators_.find(autoDeliveryId);
  return it == generators_.end() ? nullptr : it->second;
}

// Leaves the generator in the map, whereas removeGenerator() takes it out.
void AutoDeliveryAdapter::stopGenerator(const std::string& autoDeliveryId) {
  const auto generator = getGenerator(autoDeliveryId);
  if (!generator) return;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Stopping transferGenerator::id = ", generator->getId());
  generator->shutdownLater();
}

// The generator leaves the map under the lock but is shut down after it, so a slow shutdown does
// not block lookups of other generators. An unknown id is ignored.
void AutoDeliveryAdapter::removeGenerator(const std::string& autoDeliveryId) {
  std::shared_ptr<AutoDeliveryTransferGenerator> generator;
  {
    std::lock_guard<std::mutex> lock(generatorMutex_);
    const auto it = generators_.find(autoDeliveryId);
    if (it == generators_.end()) return;
    generator = it->second;
    generators_.erase(it);
  }
  generator->shutdownNow();
}

void AutoDeliveryAdapter::removeAllGenerators() {
  std::map<std::string, std::shared_ptr<AutoDeliveryTransferGenerator>> generators;
  {
    std::lock_guard<std::mutex> lock(generatorMutex_);
    // Emptied in one step: from here on getGenerator() finds none of them, while the local map
    // keeps them alive until each is shut down.
    generators.swap(generators_);
  }
  for (const auto& [id, generator] : generators) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Removing ", generator->getName(), " from map, id: ", generator->getId());
    }
    try {
      generator->shutdownNow();
    } catch (const std::exception& e) {
      // One generator's fault must not keep the others running.
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Cannot shut down ", generator->getName(), ": ", e.what());
    }
  }
}

// Sent for held subscriptions too, with the reason as an extra parameter. Callers must have
// updated held_ and released subscriptionMutex_ first, because the adapter's state report reads
// the one and locks the other.
void AutoDeliveryAdapter::notifyConfigured(const std::shared_ptr<DVUserSubscription>& subscription,
                                           const std::string& heldReason) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("notify Auto Delivery CONFIGURED");
  UserCommandMessage configured =
      subscription->toCommandMessage(UserCommandType::AUTO_DELIVERY_CONFIGURED);
  if (!heldReason.empty()) configured.setParam(keys::kHeld, heldReason);
  ioc::Container::get<IEventNotifier>()->notify(configured);
  stateObserver_.publishState(*this);
}

void AutoDeliveryAdapter::notifyNotConfigured(const DVUserSubscription& subscription) {
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("notify Auto Delivery NOT_CONFIGURED for auto delivery id: ",
                   subscription.getAutoDeliveryId());
  }
  ioc::Container::get<IEventNotifier>()->notify(
      subscription.toCommandMessage(UserCommandType::AUTO_DELIVERY_NOT_CONFIGURED));
  stateObserver_.publishState(*this);
}

// Without tokens the answer is NOT_CONFIGURED, whatever the map holds. The caller's list is filled
// just for CONFIGURED and left untouched otherwise.
AutoDeliveryConfigState AutoDeliveryAdapter::reportConfigurationState(
    std::vector<Json::Value>& valid) {
  if (!ioc::Container::get<IJsonConfig>()->hasTokens()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Auto delivery is NOT_CONFIGURED");
    return AutoDeliveryConfigState::NOT_CONFIGURED;
  }
  std::lock_guard<std::mutex> lock(subscriptionMutex_);
  std::vector<Json::Value> found;
  for (const auto& [id, subscription] : subscriptions_) {
    if (!subscription->isValid()) continue;
    Json::Value entry = subscription->toJson();
    const auto held = held_.find(id);
    // A held subscription still counts as configured; its entry carries the reason so that a
    // reader can tell it from a running one.
    if (held != held_.end()) entry[keys::kHeld] = held->second;
    found.push_back(entry);
  }
  // One subscription still awaiting validation is enough for CONFIGURING: with three stored and
  // two valid, the log reads "CONFIGURING (2 of 3" and the two found are not handed out.
  const bool all = found.size() == subscriptions_.size();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Auto delivery is ", all ? "CONFIGURED (" : "CONFIGURING (", found.size(),
                   " of ", subscriptions_.size(), " user subscriptions configured)");
  }
  if (!all) return AutoDeliveryConfigState::CONFIGURING;
  valid = std::move(found);
  return AutoDeliveryConfigState::CONFIGURED;
}
