/*
 * Serves two remote commands by turning each into a call on the transfer manager and one response
 * on the command channel. start() hooks the handlers up and stop() takes them off again. A create
 * request is parsed once into a shared document, which goes through createTransfer() to the
 * manager, while the answer is built from a copy. A start request needs only the transfer id from
 * its payload. Failures come back as a response without the ok status, after being logged.
 */
#include "client/transfer_request_handler.h"

#include <exception>

#include "client/i_transfer_manager.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "requests/link_commands.h"
#include "requests/transfer_config_properties.h"

TransferRequestHandler::TransferRequestHandler()
    : logger_(logger::getLogger("TransferRequestHandler")) {}

void TransferRequestHandler::start() { registerCommands(); }

void TransferRequestHandler::stop() { unregisterCommands(); }

bool TransferRequestHandler::removeRequest(const std::string& transferId) {
  return ioc::Container::get<ITransferManager>()->removeRequest(transferId);
}

void TransferRequestHandler::registerCommands() {
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  // The lambdas hold a bare this, so unregisterCommands() has to run before the handler is
  // destroyed.
  channel->registerCommandHandler(
      link_commands::kCreateTransfer,
      [this](std::shared_ptr<CommandRequest> r) { handleCreateTransfer(r); });
  // Among the transfer's other commands, in arrival order.
  channel->registerCommandHandler(
      link_commands::kStartTransfer,
      [this](std::shared_ptr<CommandRequest> r) { handleStartTransfer(r); },
      IRemoteCmdChannel::Order::transfers);
}

void TransferRequestHandler::unregisterCommands() {
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  channel->unregisterCommandHandler(link_commands::kCreateTransfer);
  channel->unregisterCommandHandler(link_commands::kStartTransfer);
}

void TransferRequestHandler::sendResponse(std::shared_ptr<CommandResponse> response) {
  // The level check also saves parsing the payload for the mask. Only the log gets the masked
  // text; the channel gets the response unchanged.
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Sending Response for Command, ID ", response->getCommandId(), " payload ",
                   TransferConfigMask(response->getPayload()).mask());
  }
  ioc::Container::get<IRemoteCmdChannel>()->sendResponse(response);
}

void TransferRequestHandler::handleCreateTransfer(std::shared_ptr<CommandRequest> request) {
  auto response = std::make_shared<CommandResponse>(request);
  // Echoes the request first, so a payload that is no JSON object still has an answer. The status
  // is set only on success and otherwise stays as the response was constructed.
  response->setPayload(request->getPayload());
  // The one parse of the request: the transfer's every layer reads this.
  auto document = std::make_shared<const TransferConfigProperties>(request->getPayload());
  // A request that is no JSON object describes no transfer: nothing is made
  // and the answer carries the text as it came.
  if (document->getRoot().isObject()) {
    std::string refusal;
    const std::shared_ptr<TransferId> id = createTransfer(document, refusal);
    // The answer names the transfer; the document the transfer reads is never changed.
    TransferConfigProperties answer(*document);
    // A null id and an id with empty text both count as failure. The manager may return null
    // without throwing, which leaves refusal empty, hence the general text below.
    if (id && !id->str().empty()) {
      answer.setTransferId(id->str());
      response->setStatus(CommandStatus::ok);
    } else {
      answer.setRefusal(refusal.empty() ? "the transfer could not be created" : refusal);
    }
    response->setPayload(answer.toJsonString());
  }
  sendResponse(response);
}

void TransferRequestHandler::handleStartTransfer(std::shared_ptr<CommandRequest> request) {
  auto response = std::make_shared<CommandResponse>(request);
  response->setPayload(request->getPayload());
  // Parsing and running share this try block, so an exception from either is logged and the
  // response still goes out, without the ok status.
  try {
    startTransfer(TransferConfigProperties(request->getPayload()).getTransferId());
    response->setStatus(CommandStatus::ok);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Error starting transfer:", e.what());
  }
  sendResponse(response);
}

void TransferRequestHandler::startTransfer(const std::string& transferId) {
  ioc::Container::get<ITransferManager>()->runTransfer(transferId);
}

std::shared_ptr<TransferId> TransferRequestHandler::createTransfer(
    std::shared_ptr<const TransferConfigProperties> request, std::string& refusal) {
  // The user program decided the direction where the request came in; a
  // mode that says otherwise would move files nobody chose.
  refusal = request->directionConflict();
  // An empty string means no conflict. This check comes before the manager is even looked up, so a
  // refused request has no effect there.
  if (!refusal.empty()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Transfer refused: ", refusal);
    return nullptr;
  }
  try {
    auto manager = ioc::Container::get<ITransferManager>();
    // The move leaves request empty, so from here on the document is read through task.request.
    RunTransferTask task{std::move(request)};
    task.download = task.request->isDownload();
    return task.download ? manager->createDownload(task) : manager->createUpload(task);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cloud not create transfer: ", e.what());
    refusal = e.what();
  }
  return nullptr;
}
