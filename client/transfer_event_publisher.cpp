/*
 * Wraps each subscription so that a notification is first turned into an application event and
 * published on the bus, then given to the subscriber. init() fills two tables, keyed by event type
 * and by state, whose makers build these events; errors and progress are built in place. A
 * post-transfer event also leads to the manifest and its metadata event. With no subscriber for a
 * kind of notification, nothing of that kind is published here. init() must come before the first
 * notification, since the tables are empty until then.
 */
#include "client/transfer_event_publisher.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/chain_release.h"
#include "client/manifest_file.h"
#include "foundation/module/ioc_container.h"
#include "foundation/logfiles/log_init.h"
#include "framework/process/transfer_event_bus.h"
#include "requests/statistics_parser.h"
#include "requests/transfer_config_properties.h"

namespace {

using Brevanto::Dvt::TransferEventType;
using Brevanto::Dvt::TransferState;

constexpr unsigned kDefaultProgressPeriod = 3;

// The leading decimal integer of the request's "progressThrottle", kept as
// 16 bits; anything unreadable gives the default period.
unsigned progressPeriodOf(const TransferConfigProperties& request) {
  try {
    // stoul stops at the first character that is not a digit, so "5s" gives 5, and the cast keeps
    // the low 16 bits, so 65541 gives 5 as well. Text without a leading number throws
    // invalid_argument, and a number too large for unsigned long throws out_of_range; both end in
    // the default below.
    return static_cast<std::uint16_t>(std::stoul(request.getRootString("progressThrottle")));
  } catch (const std::exception&) {
    return kDefaultProgressPeriod;
  }
}

// The bus is looked up for each publication and not kept by the publisher, so a lookup that throws
// does so inside the try block of onEvent or of the wrapper.
std::shared_ptr<IAppTransferEventBroker> eventBus() {
  return ioc::Container::get<IAppTransferEventBroker>();
}

// Carries the state both as a number and as a name. onState uses it directly for states without a
// table entry; the state makers start from it and add their fields.
std::shared_ptr<AppTransferEvent> statusEvent(const Brevanto::Dvt::TransferStateEvent& state) {
  auto event = std::make_shared<AppTransferEvent>(TransferId(state.getTransferId()), kCategoryStatus);
  event->setCode(static_cast<std::uint32_t>(state.getTransferState()));
  event->setCodeMsg(Brevanto::Dvt::TransferStateEvent::stateName(state.getTransferState()));
  return event;
}

template <typename Handler>
Handler checkedSubscriber(Handler handler) {
  if (!handler) throw std::invalid_argument("a transfer subscription needs a subscriber");
  return handler;
}

}  // namespace

TransferEventPublisher::TransferEventPublisher(
    std::shared_ptr<Transfer> inner, std::shared_ptr<const TransferConfigProperties> request,
    std::shared_ptr<IProgressThrottler> throttler)
    : TransferDecorator(std::move(inner)),
      throttler(std::move(throttler)),
      request(std::move(request)),
      logger_(logger::getLogger("TransferEventPublisher")) {
  // The parameters hide the members of the same name and were emptied by the moves above, so both
  // checks have to go through this->.
  if (!this->throttler) throw std::invalid_argument("a transfer event publisher needs a throttler");
  if (!this->request)
    throw std::invalid_argument("a transfer event publisher needs the transfer's request");
}

TransferEventPublisher::~TransferEventPublisher() = default;

void TransferEventPublisher::init() {
  throttler->setPeriod(progressPeriodOf(*request));
  transferType = request->getRootString("transferType");

  // Turns a member function into a callable for the tables; being generic, it serves event makers
  // and state makers alike. The captured this is a plain pointer, which suffices because the
  // tables are members and die with the publisher.
  auto bind = [this](auto member) {
    return [this, member](const auto& notification) { return (this->*member)(notification); };
  };
  eventHandlers = {
      {Brevanto::Dvt::PRE_TRANSFER_EVENT, bind(&TransferEventPublisher::onPreTransferEvent)},
      {Brevanto::Dvt::TRANSFER_QUEUED, bind(&TransferEventPublisher::onTransferQueuedEvent)},
      {Brevanto::Dvt::PRE_FILE_EVENT, bind(&TransferEventPublisher::onBasicEvent)},
      {Brevanto::Dvt::TRANSFER_CANCELLED_EVENT, bind(&TransferEventPublisher::onBasicEvent)},
      {Brevanto::Dvt::BANDWIDTH_THROTTLE_EVENT, bind(&TransferEventPublisher::onBasicEvent)},
      {Brevanto::Dvt::RESTART_EVENT, bind(&TransferEventPublisher::onRestartEvent)},
      {Brevanto::Dvt::POST_TRANSFER_EVENT, bind(&TransferEventPublisher::onPostTransferEvent)},
  };
  stateHandlers = {
      {Brevanto::Dvt::STARTED, bind(&TransferEventPublisher::onStartedState)},
      {Brevanto::Dvt::FAILED, bind(&TransferEventPublisher::onFinalState)},
      {Brevanto::Dvt::CANCELED, bind(&TransferEventPublisher::onFinalState)},
      {Brevanto::Dvt::COMPLETED, bind(&TransferEventPublisher::onFinalState)},
  };
}

// weak_from_this() gives an empty reference while no shared pointer owns the object, as inside its
// constructor. Throwing here makes that mistake show at the subscribing call, not as events
// missing from the bus later.
std::weak_ptr<TransferEventPublisher> TransferEventPublisher::self() {
  std::weak_ptr<TransferEventPublisher> publisher = weak_from_this();
  if (publisher.expired()) {
    throw std::logic_error("a transfer event publisher must be shared before it subscribes");
  }
  return publisher;
}

// Each wrapper reaches the publisher weakly: the publisher owns the transfer
// that calls it, so a strong reference here would keep the chain alive forever.
// A failure to publish (a bus already stopped) never keeps the notification
// from the subscriber: the manager finalises on the post-transfer event.
template <typename Notification, typename Handler>
Handler TransferEventPublisher::wrap(Handler subscriber,
                                     void (TransferEventPublisher::*on)(const std::shared_ptr<Notification>&)) {
  // Both captures are evaluated here, so their exceptions leave the subscribe method before the
  // inner transfer has been given anything.
  return [publisher = self(), subscriber = checkedSubscriber(std::move(subscriber)),
          on](std::shared_ptr<Notification> notification) {
    // The share lives only for this if statement and is gone before the subscriber runs. Without a
    // share, publishing is skipped and control goes straight to the subscriber.
    if (DeliveryShare<TransferEventPublisher> p(publisher); p) {
      try {
        ((*p).*on)(notification);
      } catch (const std::exception& e) {
        if ((*p).logger_->isEnabled(logger::ERROR)) (*p).logger_->error("Transfer event not published: ", e.what());
      }
    }
    // Outside the try block, so what the subscriber throws goes on to the inner transfer and is
    // not logged as a publishing failure.
    subscriber(notification);
  };
}

void TransferEventPublisher::subscribeForTransferEvents(EventHandler handler) {
  inner->subscribeForTransferEvents(wrap(std::move(handler), &TransferEventPublisher::onEvent));
}

void TransferEventPublisher::subscribeForTransferStateEvents(StateHandler handler) {
  inner->subscribeForTransferStateEvents(wrap(std::move(handler), &TransferEventPublisher::onState));
}

void TransferEventPublisher::subscribeForTransferErrors(ErrorHandler handler) {
  inner->subscribeForTransferErrors(wrap(std::move(handler), &TransferEventPublisher::onError));
}

void TransferEventPublisher::subscribeForTransferProgress(ProgressHandler handler) {
  inner->subscribeForTransferProgress(wrap(std::move(handler), &TransferEventPublisher::onProgress));
}

void TransferEventPublisher::onEvent(const std::shared_ptr<TransferEvent>& event) {
  const TransferEventType type = event->getEventType();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Transfer Event Event: ", TransferEvent::eventTypeName(type),
                   ", with message: ", event->getEventMessage(), ", ID: ", event->getTransferId());
  }
  const auto handler = eventHandlers.find(type);
  if (handler == eventHandlers.end()) {
    logger_->debug("Did not find the corresponding event handler.");
  } else {
    // This inner try keeps a failed publication from skipping the manifest step below; the
    // wrapper's catch would come too late for that.
    try {
      eventBus()->publishTransferEvent(handler->second(*event));
    } catch (const std::exception& e) {
      logger_->warn("Failed to publish transfer event: ", e.what());
    }
  }
  // Comes after the publication, so the metadata event follows the post-transfer event, and the
  // subscriber hears of the end only once the manifest step is over.
  if (type == Brevanto::Dvt::POST_TRANSFER_EVENT) publishManifest();
}

void TransferEventPublisher::onState(const std::shared_ptr<TransferStateEvent>& state) {
  const TransferState value = state->getTransferState();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Transfer Status Event: ", TransferStateEvent::stateName(value),
                   ", ID: ", state->getTransferId());
  }
  // A state without an entry is still published, as a plain status event, whereas onEvent only
  // logs an event type it has no maker for.
  const auto handler = stateHandlers.find(value);
  eventBus()->publishTransferEvent(handler != stateHandlers.end() ? handler->second(*state)
                                                                  : statusEvent(*state));
}

void TransferEventPublisher::onError(const std::shared_ptr<TransferError>& error) {
  const Brevanto::Dvt::TransferErrorType type = error->getErrorType();
  const std::string text = "Transfer Error Event: " + TransferError::errorName(type) +
                           ", ID: " + error->getTransferId();
  // An unknown host is routine while offline.
  if (type == Brevanto::Dvt::HOST_NOT_FOUND_ERROR) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug(text);
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error(text);
  }
  auto event = std::make_shared<AppTransferEvent>(TransferId(error->getTransferId()), kCategoryError);
  event->setCode(static_cast<std::uint32_t>(type));
  event->setCodeMsg(error->getErrorMessage());
  event->setErrorPropertyName(error->getErrorProperty());
  eventBus()->publishTransferEvent(event);
}

void TransferEventPublisher::onProgress(const std::shared_ptr<TransferProgress>& progress) {
  const std::string text = std::to_string(progress->getBytesTransferred()) +
                           "; Total: " + std::to_string(progress->getTotalBytes()) +
                           "; Percentage: " + std::to_string(progress->getPercentComplete()) +
                           "%; TimeRemaining: " + std::to_string(progress->getETA()) +
                           "; Transfer ID: " + progress->getTransferId();
  // Asked once per notification. A refusal ends the work here, before the event is made or the
  // counters are copied.
  if (!throttler->shouldPublish(progress)) {
    logger_->trace("Transfer Progress Event (throttled). Transferred: ", text);
    return;
  }
  logger_->debug("Transfer Progress Event. Transferred: ", text);
  auto event = std::make_shared<AppTransferProgressEvent>(TransferId(progress->getTransferId()));
  event->setBytesTransferred(progress->getBytesTransferred());
  event->setBytesTotal(progress->getTotalBytes());
  event->setPercentComplete(progress->getPercentComplete());
  event->setTimeRemaining(progress->getETA());
  event->setTransferRate(progress->getFormattedRate());
  const Brevanto::Dvt::TransferProgressCounters& counters = progress->getCounters();
  // The counters travel as a flat array in which position alone tells them apart: control values
  // at 0 to 11, data values at 12 to 23, then files transferred, skipped and failed at 24, 25 and
  // 26. The data plane's bytesSent, ninth in its list, thus lands at 12 + 8 = 20.
  // kProgressCounterCount must be at least 27, and reordering the list moves values to other
  // positions for whoever reads the event.
  std::array<std::uint64_t, kProgressCounterCount> copied{};
  std::size_t at = 0;
  for (const Brevanto::Dvt::TransferPlaneCounters* plane : {&counters.control, &counters.data}) {
    for (std::uint64_t value :
         {plane->lossPer10000, plane->packetsSent, plane->packetsResent, plane->packetsAcked,
          plane->packetsRead, plane->rejectedDuplicates, plane->rejectedLeft, plane->rejectedRight,
          plane->bytesSent, plane->bytesResent, plane->bytesAcked, plane->bytesRead}) {
      copied[at++] = value;
    }
  }
  copied[at++] = counters.filesTransferred;
  copied[at++] = counters.filesSkipped;
  copied[at] = counters.filesFailed;
  event->setCounters(copied);
  eventBus()->publishProgressEvent(event);
}

void TransferEventPublisher::publishManifest() {
  if (!inner->isGenerateManifest()) return;
  const std::string id = inner->getTransferId();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Generate Transfer Metadata Event for transfer: ", id);
  }
  StatisticsParser parser;
  // The path comes back even when the file could not be written, so the metadata event below does
  // not prove that the file exists. If building the text throws, no metadata event is published.
  const std::string path = saveManifest(id, parser.toJsonString(inner->getFileStatusList()));
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Saved manifest for transfer \"", id, "\" to file \"", path, "\"");
  }
  auto event = std::make_shared<AppTransferEvent>(TransferId(id), kCategoryMetadata);
  event->setManifestPath(path);
  eventBus()->publishTransferEvent(event);
}

std::string TransferEventPublisher::saveManifest(const std::string& transferId,
                                                 const std::string& manifest) {
  return ManifestFile::write(ManifestFile::folder(), transferId, manifest);
}

// The common start of the event makers. The others call it and add their own fields, so a change
// here reaches every event made through the event table.
std::shared_ptr<AppTransferEvent> TransferEventPublisher::onBasicEvent(const TransferEvent& event) {
  auto app = std::make_shared<AppTransferEvent>(TransferId(event.getTransferId()), kCategoryEvent);
  app->setCode(static_cast<std::uint32_t>(event.getEventType()));
  app->setCodeMsg(event.getEventMessage());
  return app;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onPreTransferEvent(
    const TransferEvent& event) {
  auto app = onBasicEvent(event);
  app->setConnectedServer(event.getAttribute(Brevanto::Dvt::kEventConnectedServer));
  app->setUsedRelay(event.getAttribute(Brevanto::Dvt::kEventUsedRelay));
  if (logger_->isEnabled(logger::DEBUG)) {
    const std::string& relay = app->getUsedRelay();
    logger_->debug("Pre-Transfer Event. Connected server: ", app->getConnectedServer(), ", ",
                   relay.empty() ? std::string("(no relay)") : "relay: " + relay,
                   ", ID: ", event.getTransferId());
  }
  return app;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onTransferQueuedEvent(
    const TransferEvent& event) {
  auto app = onBasicEvent(event);
  app->setEtaTime(event.getAttribute(Brevanto::Dvt::kEventWaitTimeEstimate));
  return app;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onRestartEvent(
    const TransferEvent& event) {
  auto app = onBasicEvent(event);
  app->setCurrentRetry(event.getAttribute(Brevanto::Dvt::kEventCurrentRetry));
  app->setMaxRetries(event.getAttribute("maxRetries"));
  return app;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onPostTransferEvent(
    const TransferEvent& event) {
  auto app = onBasicEvent(event);
  app->setStatus(event.getAttribute("status"));
  app->setTransferSize(event.getAttribute("transferSize"));
  app->setDestination(event.getAttribute("destination"));
  app->setLogFile(LogInit::logFilePath());
  app->setTransferType(transferType);
  return app;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onStartedState(
    const TransferStateEvent& state) {
  auto app = statusEvent(state);
  app->setTransferType(transferType);
  return app;
}

// One maker serves the failed, cancelled and completed states, so a failure reports a size too.
// The size is read from the inner transfer when the notification arrives and sent as decimal text:
// 1048576 bytes become "1048576".
std::shared_ptr<AppTransferEvent> TransferEventPublisher::onFinalState(
    const TransferStateEvent& state) {
  auto app = statusEvent(state);
  app->setTransferSize(std::to_string(inner->getFileStatusList().totalTransferredBytes));
  return app;
}
