/*
 * Creates a bare upload or download in one call and puts the notification layers around it in
 * another. The create methods return the transfer unwrapped, so its notifications are recorded and
 * published only if the caller passes it through decorateTransfer.
 */
#include "client/transfer_factory.h"

#include <utility>

#include "client/custom_compare_download.h"
#include "client/custom_compare_upload.h"
#include "client/transfer_controls.h"
#include "client/transfer_event_publisher.h"
#include "client/transfer_event_recorder.h"
#include "client/transfer_progress_throttler.h"

TransferFactory::TransferFactory() : logger_(logger::getLogger("TransferFactory")) {}

std::shared_ptr<Brevanto::Dvt::Transfer> TransferFactory::createUpload(
    const TransferConfigProperties& request) {
  // The controls serve only the log line here; unlike the download, the upload is given nothing
  // from the request.
  const TransferControls controls(request);
  auto upload = std::make_shared<CustomCompareUpload>();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Creating ", controls.isCompare() ? "compare" : "filtered",
                   " upload transfer with id: ", upload->getTransferId());
  }
  return upload;
}

std::shared_ptr<Brevanto::Dvt::Transfer> TransferFactory::createDownload(
    const TransferConfigProperties& request) {
  const TransferControls controls(request);
  auto download = std::make_shared<CustomCompareDownload>(controls.getExclusions());
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Creating ", controls.isCompare() ? "compare" : "exclusion",
                   " download transfer with id: ", download->getTransferId());
  }
  return download;
}

std::shared_ptr<Brevanto::Dvt::Transfer> TransferFactory::decorateTransfer(
    std::shared_ptr<Brevanto::Dvt::Transfer> transfer,
    std::shared_ptr<const TransferConfigProperties> request) {
  // Both layers subscribe through weak references, so both must be owned by
  // shared pointers before anything subscribes.
  auto recorder = std::make_shared<TransferEventRecorder>(std::move(transfer), request);
  // Initialised before the publisher is built around it, so the recording chain stands before
  // anything can subscribe. An empty transfer or request has already thrown in the recorder's
  // constructor above.
  recorder->init();
  auto publisher = std::make_shared<TransferEventPublisher>(
      recorder, std::move(request), std::make_shared<TransferProgressThrottler>());
  publisher->init();
  return publisher;
}
