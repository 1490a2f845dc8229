/*
 * Keeps the state of one auto-delivery transfer and decides when it has ended. A transfer is
 * registered, then watched by a chain of scheduled checks that compare an activity counter; too
 * many silent checks lead to a query, whose answer either restarts the chain or gives the transfer
 * up. The other end is the completion message, matched by requester and transfer id. Both ends
 * record the finished id and zero the watch number under mutex_, so they cannot both end the same
 * transfer. Calls to the scheduler, the notifier and the event delegator are made with mutex_
 * released.
 */
#include "user/autodelivery/auto_delivery_transfer_generator.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/random_uuid.h"
#include "framework/process/task_scheduler.h"
#include "net/analytics/ga_reporter_impl.h"
#include "user/autodelivery/auto_delivery_transfer_event_handler.h"
#include "user/portal/dv_transfer_id_rest_call.h"
#include "user/portal/i_transfer_event_delegator.h"

namespace {

constexpr char kCategory[] = "Brevanto App";

}  // namespace

// Members initialise in declaration order, so id_ must stay declared before logPrefix_, which is
// cut from it. An id starting "3f9a1c7e" gives the prefix "ID-3f9a1c: ".
AutoDeliveryTransferGenerator::AutoDeliveryTransferGenerator(
    std::shared_ptr<DVUserSubscription> subscription, AutoDeliveryTiming timing,
    const char* loggerName)
    : logger_(logger::getLogger(loggerName)),
      timing_(timing),
      id_(randomUuid()),
      logPrefix_("ID-" + id_.substr(0, 6) + ": "),
      subscription_(std::move(subscription)) {}

// worker_ is a shared pointer that is also passed to the event handlers, so dropping this
// reference need not destroy the worker; it is stopped explicitly.
AutoDeliveryTransferGenerator::~AutoDeliveryTransferGenerator() { worker_->stop(); }

void AutoDeliveryTransferGenerator::post(std::function<void(AutoDeliveryTransferGenerator&)> task) {
  // A strong pointer in the queued task would make a cycle, since the generator owns the worker
  // that holds the task. shared_from_this() also means that the generator must already be held by
  // a shared pointer, so this cannot be called from a constructor.
  std::weak_ptr<BaseTransferGenerator> weak = shared_from_this();
  worker_->post([weak, task = std::move(task)] {
    // The locked pointer keeps the generator alive until the task returns; if it is already gone
    // the task is dropped silently.
    if (const auto self = weak.lock()) task(static_cast<AutoDeliveryTransferGenerator&>(*self));
  });
}

void AutoDeliveryTransferGenerator::shutdownNow() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(logPrefix_, "Shutdown immediately");
  cancelPendingCommand();
  unsubscribeTransferComplete();
  // Zeroing the watch also disarms a check or query answer that is already on its way, because
  // each compares its own number with watch_ before acting.
  endWatch();
  worker_->stop();
}

// The completion subscription, the watch and the worker are left in place, because a running
// transfer still needs them to end its pass.
void AutoDeliveryTransferGenerator::shutdownLater() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(logPrefix_, "Shutdown later");
  bool report = false;
  {
    // Test and set happen under one lock, so of two concurrent calls only one sees the change and
    // reports the event. A later setStopped(false) arms the report again.
    std::lock_guard<std::mutex> lock(mutex_);
    report = !stopped_;
    stopped_ = true;
  }
  if (report) reportAnalyticsEvent("auto-delivery-disabled");
  cancelPendingCommand();
}

bool AutoDeliveryTransferGenerator::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopped_;
}

void AutoDeliveryTransferGenerator::setStopped(bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = stopped;
}

void AutoDeliveryTransferGenerator::setAnalyticsReporter(std::shared_ptr<IGAReporter> reporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporter_ = std::move(reporter);
}

void AutoDeliveryTransferGenerator::reportAnalyticsEvent(const std::string& action) {
  std::shared_ptr<IGAReporter> reporter;
  {
    // Creating the reporter under the lock makes concurrent first callers share one instance.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reporter_) {
      reporter_ =
          std::make_shared<GAReporterImpl>(ioc::Container::get<IJsonConfig>()->getAnalyticsUrl());
    }
    reporter = reporter_;
  }
  // Sent without the lock: getAnalyticsLabel() is virtual, and an override that calls
  // subscription() would deadlock on the non-recursive mutex_.
  reporter->sendEvent(kCategory, action, getAnalyticsLabel(), IGAReporter::kNoValue);
}

void AutoDeliveryTransferGenerator::updateSubscription(
    std::shared_ptr<DVUserSubscription> subscription) {
  // Null is ignored because the accessors dereference subscription() without a check.
  if (!subscription) return;
  std::lock_guard<std::mutex> lock(mutex_);
  subscription_ = std::move(subscription);
}

// Returns a shared copy, so the caller's object stays valid when updateSubscription replaces it.
// Two calls in a row may return different objects; keep one copy where values must belong
// together.
std::shared_ptr<DVUserSubscription> AutoDeliveryTransferGenerator::subscription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscription_;
}

fileops::FilePath AutoDeliveryTransferGenerator::getFolderPath() const {
  return fileops::FilePath(subscription()->getPortalSubscription()->getFolder());
}

std::uint32_t AutoDeliveryTransferGenerator::transferFrequency() const {
  // The comparison is done signed, before the cast. A value of -1 therefore yields the minimum,
  // whereas casting first would turn it into 4294967295 seconds.
  const std::int32_t seconds = subscription()->getPortalSubscription()->getTransferFrequency();
  return seconds < static_cast<std::int32_t>(DVPortalSubscription::kMinTransferFrequency)
             ? DVPortalSubscription::kMinTransferFrequency
             : static_cast<std::uint32_t>(seconds);
}

void AutoDeliveryTransferGenerator::registerEventHandler(const std::string& transferId,
                                                         std::shared_ptr<TransferRequest> request) {
  {
    // Stored before the handler is attached, so a completion arriving from then on is compared
    // with the new id and not the previous one.
    std::lock_guard<std::mutex> lock(mutex_);
    lastTransferId_ = transferId;
  }
  ioc::Container::get<ITransferEventDelegator>()->addTransferEventHandler(
      transferId, createEventHandler(std::move(request)));
}

std::shared_ptr<TransferEventHandler> AutoDeliveryTransferGenerator::createEventHandler(
    std::shared_ptr<TransferRequest> request) {
  // The handler gets the same atomic counter that onCheck reads, so activity can be seen without
  // taking mutex_. A request of another type reaches the handler as null, through the dynamic
  // cast.
  std::shared_ptr<std::atomic<std::uint64_t>> activity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    activity = activity_;
  }
  return std::make_shared<AutoDeliveryTransferEventHandler>(
      std::dynamic_pointer_cast<AutoDeliveryTransferRequest>(request), subscription(), id_, worker_,
      activity);
}

void AutoDeliveryTransferGenerator::subscribeTransferComplete() {
  std::weak_ptr<BaseTransferGenerator> weak = shared_from_this();
  // The new subscription is made before the old one is dropped, so no completion falls into a gap.
  // One heard through both is accepted once, as isOwnTransferComplete remembers the finished id.
  const std::uint64_t connection = ioc::Container::get<IEventNotifier>()->subscribe(
      UserCommandType::TRANSFER_COMPLETED, [weak](const UserCommandMessage& message) {
        if (const auto self = weak.lock())
          static_cast<AutoDeliveryTransferGenerator&>(*self).handleTransferComplete(message);
      });
  std::optional<std::uint64_t> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = completeConnection_;
    completeConnection_ = connection;
  }
  if (previous) ioc::Container::get<IEventNotifier>()->unsubscribe(*previous);
}

void AutoDeliveryTransferGenerator::unsubscribeTransferComplete() {
  std::optional<std::uint64_t> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping the connection out under the lock means a second or concurrent call finds nothing
    // and does not unsubscribe the same connection twice.
    connection.swap(completeConnection_);
  }
  if (connection) ioc::Container::get<IEventNotifier>()->unsubscribe(*connection);
}

bool AutoDeliveryTransferGenerator::isOwnTransferComplete(const UserCommandMessage& message) {
  const std::string requester = message.getParam(user_command_params::kRequesterId);
  // The requester id separates this generator's transfers from those of others hearing the same
  // message.
  if (requester.empty() || requester != id_) return false;
  const std::string transferId = message.getParam(user_command_params::kTransferId);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug(logPrefix_, "handle transfer complete, requester id: ", requester,
                   " receiver id: ", id_, " transferId: ", transferId);
  }
  std::string task;
  {
    // With last "B" and finished "A", a message for "A" or "C" is refused, the first for "B" is
    // accepted and a repeat of "B" is refused. Before any registration lastTransferId_ is empty
    // and any new id is accepted.
    std::lock_guard<std::mutex> lock(mutex_);
    // A transfer given up already ended its pass; one this generator no
    // longer follows (a start given up and cancelled) ends none.
    if (transferId == finishedTransferId_) return false;
    if (!lastTransferId_.empty() && transferId != lastTransferId_) return false;
    finishedTransferId_ = transferId;
    watch_ = 0;
    task.swap(watchTaskId_);
  }
  stopTask(task);
  return true;
}

void AutoDeliveryTransferGenerator::notifyMonitorDone() {
  ioc::Container::get<IEventNotifier>()->notify(
      subscription()->toCommandMessage(UserCommandType::AUTO_DELIVERY_MONITOR_DONE));
}

void AutoDeliveryTransferGenerator::requestDvTransferId(
    const std::shared_ptr<AutoDeliveryTransferRequest>& request) {
  if (!request) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix_, "Cannot get Dovrane transfer ID. TransferRequest is nullptr");
    return;
  }
  if (request->hasNoFolderAccess()) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix_, "Not getting Dovrane transfer ID. TransferRequest is deferred");
    return;
  }
  DVTransferIdRestCall call(subscription());
  call.setTransferRequest(request);
  request->setDvId(call.send());
}

void AutoDeliveryTransferGenerator::watchTransfer() {
  std::uint64_t watch = 0;
  std::uint64_t seen = 0;
  {
    // Two empty ids also compare equal, so nothing is watched when no transfer was registered.
    std::lock_guard<std::mutex> lock(mutex_);
    // Its end may have come before the start's answer.
    if (lastTransferId_ == finishedTransferId_) return;
    // Numbers only grow and start at 1, so 0 can mean "none" and a check left from an earlier
    // watch does not match a later one.
    watch = watch_ = ++watches_;
    watchedTransferId_ = lastTransferId_;
    seen = activity_->load();
  }
  checkTransfer(watch, seen, 0);
}

// Must be called without mutex_, since transferFrequency() takes it through subscription(). Each
// check schedules its successor and carries the watch number, the last counter value and the
// silent count along.
void AutoDeliveryTransferGenerator::checkTransfer(std::uint64_t watch, std::uint64_t seen,
                                                  unsigned silent) {
  auto scheduler = ioc::Container::get<TaskScheduler>();
  std::weak_ptr<BaseTransferGenerator> weak = shared_from_this();
  const std::string task =
      scheduler->scheduleTask(transferFrequency(), [weak, watch, seen, silent] {
        if (const auto base = weak.lock())
          static_cast<AutoDeliveryTransferGenerator&>(*base).onCheck(watch, seen, silent);
      });
  std::lock_guard<std::mutex> lock(mutex_);
  // The transfer may have ended between scheduling and this lock. Its task id is then not kept,
  // and the stray check returns in onCheck because its number no longer matches.
  if (watch_ == watch) watchTaskId_ = task;
}

void AutoDeliveryTransferGenerator::onCheck(std::uint64_t watch, std::uint64_t seen,
                                            unsigned silent) {
  std::string transferId;
  unsigned quiet = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch_ != watch) return;
    const std::uint64_t now = activity_->load();
    // Any change of the counter resets the count. With silentChecks at 3 and a counter staying at
    // 5, the checks count 1, 2, 3 and the third one asks; a counter of 6 at the second check would
    // start again from 0.
    quiet = now == seen ? silent + 1 : 0;
    seen = now;
    transferId = watchedTransferId_;
  }
  if (quiet < timing_.silentChecks) {
    checkTransfer(watch, seen, quiet);
    return;
  }
  // Silent is not gone: a slow transfer is still this pass's.
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(logPrefix_, "No event of transfer ", transferId, " for ", quiet,
                  " checks; asking BrevantoClient whether it still runs");
  }
  std::weak_ptr<BaseTransferGenerator> weak = shared_from_this();
  // No further check is scheduled while the query is out, so a query that throws must end the
  // watch here or the pass would have no timer left to end it.
  try {
    initiator_.queryTransfer(transferId, [weak, watch, seen, quiet,
                                          transferId](std::shared_ptr<CommandResponse> answer) {
      if (const auto base = weak.lock()) {
        static_cast<AutoDeliveryTransferGenerator&>(*base).onQueryAnswer(watch, seen, quiet,
                                                                         transferId, answer);
      }
    });
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error(logPrefix_, "Cannot ask for transfer ", transferId, ": ", e.what());
    giveUpTransfer(watch, quiet, transferId);
  }
}

void AutoDeliveryTransferGenerator::onQueryAnswer(std::uint64_t watch, std::uint64_t seen,
                                                  unsigned quiet, const std::string& transferId,
                                                  const std::shared_ptr<CommandResponse>& answer) {
  const std::string status = answer ? answer->getStatus() : std::string();
  if (command_status::of(status) == CommandStatus::ok) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The transfer may have completed while the query was out; its watch must not be revived.
      if (watch_ != watch) return;
    }
    if (logger_->isEnabled(logger::INFO))
      logger_->info(logPrefix_, "Transfer ", transferId, " still runs; waiting for its end");
    // The silent count restarts at 0, so a full round of silent checks passes before the next
    // query. seen is still the value from before the query, so events that came during it count as
    // activity.
    checkTransfer(watch, seen, 0);
    return;
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(logPrefix_, "BrevantoClient does not run transfer ", transferId, " (",
                  status.empty() ? std::string("no answer") : status, ")");
  }
  giveUpTransfer(watch, quiet, transferId);
}

void AutoDeliveryTransferGenerator::giveUpTransfer(std::uint64_t watch, unsigned quiet,
                                                   const std::string& transferId) {
  std::string task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch_ != watch) return;  // it ended meanwhile
    // Recorded before onTransferLost runs, so a late completion message for this transfer is
    // refused and cannot end the pass a second time.
    finishedTransferId_ = transferId;
    watch_ = 0;
    task.swap(watchTaskId_);
  }
  stopTask(task);
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn(logPrefix_, "No event of transfer ", transferId, " for ", quiet,
                  " checks; ending the pass");
  }
  // Its events, should any still come, reach no one.
  if (!transferId.empty())
    ioc::Container::get<ITransferEventDelegator>()->removeTransferEventHandler(transferId);
  // Called last and without the lock, when the old watch is fully cleared, so an override may use
  // the locking methods.
  onTransferLost();
}

// Unlike giving up, this leaves finishedTransferId_ alone, so a completion of the same transfer
// can still be accepted.
void AutoDeliveryTransferGenerator::endWatch() {
  std::string task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_ = 0;
    task.swap(watchTaskId_);
  }
  stopTask(task);
}

void AutoDeliveryTransferGenerator::stopTask(const std::string& task) {
  // Empty means no check was stored. A non-empty id may belong to a check that has already fired,
  // since onCheck does not clear watchTaskId_.
  if (task.empty()) return;
  try {
    ioc::Container::get<TaskScheduler>()->stopTask(task);
  } catch (const std::out_of_range&) {
    // No scheduler left: nothing of ours can fire either.
  }
}
