/*
 * Builds a command request for one step of a transfer and hands it, with the caller's callback, to
 * the command channel found in the module registry. Create and start pass through send, which
 * notes the command's id under the mutex; cancel and query pass through sendAbout, which notes
 * nothing. removeCommandCallback therefore still reaches the latest create or start when a query
 * was sent after it.
 */
#include "user/portal/transfer_initiator.h"

#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "net/proxy/proxy_service.h"
#include "requests/link_commands.h"

TransferInitiator::TransferInitiator() : logger_(logger::getLogger("TransferInitiator")) {}

void TransferInitiator::initiateTransfer(const std::string& requestText, AnswerCallback callback) {
  // The text is turned into properties before any command exists, so an exception from that step
  // leaves the pending id as it was.
  initiateTransfer(TransferConfigProperties(requestText), std::move(callback));
}

void TransferInitiator::initiateTransfer(const TransferConfigProperties& request,
                                         AnswerCallback callback) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("sending create transfer command request to BrevantoClient");
  // The payload is complete before send is entered, so a missing proxy service throws while the
  // former pending id still stands and the mutex is free.
  send(link_commands::kCreateTransfer, buildCreatePayload(request), std::move(callback));
}

void TransferInitiator::startTransfer(const std::string& payload, AnswerCallback callback) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("sending start transfer command request to BrevantoClient");
  send(link_commands::kStartTransfer, payload, std::move(callback));
}

void TransferInitiator::cancelTransfer(const std::string& transferId, AnswerCallback callback) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("sending cancel transfer command request to BrevantoClient: ", transferId);
  sendAbout(link_commands::kCancelTransfer, transferId, std::move(callback));
}

void TransferInitiator::queryTransfer(const std::string& transferId, AnswerCallback callback) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("asking BrevantoClient whether it runs transfer ", transferId);
  sendAbout(link_commands::kQueryTransfer, transferId, std::move(callback));
}

void TransferInitiator::sendAbout(const char* name, const std::string& transferId,
                                  AnswerCallback callback) {
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(name);
  request->setPayload(TransferRef{transferId}.toText());
  ioc::Container::get<IRemoteCmdChannel>()->sendRequest(
      request, [callback = std::move(callback)](std::shared_ptr<CommandResponse> answer) {
        callback(std::move(answer));
      });
}

std::string TransferInitiator::buildCreatePayload(const TransferConfigProperties& request) const {
  // Works on a copy, so the caller's request does not gain the proxy. A detected port of 8080 is
  // written as the text "8080".
  TransferConfigProperties payload(request);
  // Without a proxy the request keeps whatever proxy members it had.
  if (const auto proxy = ioc::Container::get<ProxyService>()->getProxy()) {
    payload.setProxyHost(proxy->getHost());
    payload.setProxyPort(std::to_string(proxy->getPort()));
    payload.setProxyProtocol(proxy->getProtocol());
  }
  return payload.toJsonString();
}

void TransferInitiator::send(const std::string& name, const std::string& payload,
                             AnswerCallback callback) {
  // Looked up before the id changes: when the channel is missing this throws, and the former
  // command stays the pending one.
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(name);
  request->setPayload(payload);
  // Held while the channel stores the callback, so that a removal always
  // finds the command it names.
  std::lock_guard<std::mutex> lock(mutex_);
  pendingCommandId_ = request->getCommandId();
  channel->sendRequest(request,
                       [callback = std::move(callback)](std::shared_ptr<CommandResponse> answer) {
                         callback(std::move(answer));
                       });
}

void TransferInitiator::removeCommandCallback() {
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  // The mutex is the one send holds around sendRequest, so a removal from another thread waits
  // until that call is over.
  std::lock_guard<std::mutex> lock(mutex_);
  channel->removeCallback(pendingCommandId_);
}

std::string TransferInitiator::pendingCommandId() const {
  // The copy is made under the lock, as another thread may be replacing the id in send.
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingCommandId_;
}
