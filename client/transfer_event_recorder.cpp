/*
 * Puts a recording step in front of each subscriber. A notification goes from the wrapper through
 * its record method to record(), which stamps it and gives it to the processor built by init();
 * the filter behind that decides by the configured level what is kept in the shared collection.
 * Recording starts only with init(), but subscribers are served with or without it.
 */
#include "client/transfer_event_recorder.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "client/chain_release.h"
#include "client/event_filters.h"
#include "client/post_transfer_event_processor.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"
#include "transferlib/transfer_state_event.h"

using namespace Brevanto::Dvt;

TransferEventRecorder::TransferEventRecorder(
    std::shared_ptr<Transfer> inner, std::shared_ptr<const TransferConfigProperties> request)
    : TransferDecorator(std::move(inner)),
      events_(std::make_shared<EventCollection>()),
      request_(std::move(request)),
      logger_(logger::getLogger("TransferEventRecorder")) {
  if (!request_)
    throw std::invalid_argument("a transfer event recorder needs the transfer's request");
}

void TransferEventRecorder::init() {
  // The processor is given the inner transfer and not this recorder, which owns the processor, so
  // the two do not keep each other alive. Building the chain here and not in the constructor lets
  // a derived class's makeEventFilter() take effect.
  processor_ =
      std::make_shared<PostTransferEventProcessor>(makeEventFilter(), events_, request_, inner);
}

std::shared_ptr<IEventProcessor> TransferEventRecorder::makeEventFilter() {
  std::string level;
  try {
    level = ioc::Container::get<IJsonConfig>()->getRecordTransferEvents();
  } catch (const std::exception& e) {
    logger_->error(std::string("Not recording transfer events: no configuration: ") + e.what());
  }
  // The comparison is exact, so "INFO" records nothing, just as a failed configuration lookup
  // does.
  if (level == "info") return makeInfoLevelEventFilter(events_);
  if (level == "trace") return makeTraceLevelEventFilter(events_);
  return std::make_shared<OffLevelEventFilter>();
}

void TransferEventRecorder::record(IEventProcessor::Notification notification) {
  // Taken before anything else, so time spent in the chain does not shift the recorded arrival.
  const auto time = std::chrono::system_clock::now();
  if (!processor_) return;
  try {
    processor_->process(time, std::move(notification));
  } catch (const std::exception& e) {
    logger_->error(std::string("Recording a transfer notification failed: ") + e.what());
  } catch (...) {
    logger_->error("Recording a transfer notification failed");
  }
}

// The four record methods give wrap() one member pointer for each kind of notification. They are
// virtual, and a call through such a pointer still reaches a derived class's override.
void TransferEventRecorder::recordEvent(std::shared_ptr<TransferEvent> event) { record(std::move(event)); }

void TransferEventRecorder::recordStateEvent(std::shared_ptr<TransferStateEvent> event) { record(std::move(event)); }

void TransferEventRecorder::recordError(std::shared_ptr<TransferError> error) { record(std::move(error)); }

void TransferEventRecorder::recordProgress(std::shared_ptr<TransferProgress> progress) {
  record(std::move(progress));
}

template <typename Handler, typename Record>
Handler TransferEventRecorder::wrap(Handler handler, Record recordOne) {
  if (!handler) throw std::invalid_argument("TransferEventRecorder: empty subscriber");
  // Weak: the inner transfer keeps this wrapper, and the recorder keeps the
  // inner transfer.
  std::weak_ptr<TransferEventRecorder> weak = weak_from_this();
  return [weak, handler = std::move(handler), recordOne](auto notification) {
    // Recording gets a copy of the pointer and must come first, because the next line moves the
    // notification into the handler.
    if (DeliveryShare<TransferEventRecorder> self(weak); self) ((*self).*recordOne)(notification);
    handler(std::move(notification));
  };
}

void TransferEventRecorder::subscribeForTransferEvents(EventHandler handler) {
  inner->subscribeForTransferEvents(wrap(std::move(handler), &TransferEventRecorder::recordEvent));
}

void TransferEventRecorder::subscribeForTransferStateEvents(StateHandler handler) {
  inner->subscribeForTransferStateEvents(wrap(std::move(handler), &TransferEventRecorder::recordStateEvent));
}

void TransferEventRecorder::subscribeForTransferErrors(ErrorHandler handler) {
  inner->subscribeForTransferErrors(wrap(std::move(handler), &TransferEventRecorder::recordError));
}

void TransferEventRecorder::subscribeForTransferProgress(ProgressHandler handler) {
  inner->subscribeForTransferProgress(wrap(std::move(handler), &TransferEventRecorder::recordProgress));
}
