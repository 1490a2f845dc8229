/*
 * Sends a page's request to the client as a remote command once the transfer it is about is known.
 * A session message is first turned into JSON, then both forms take the same path: look up the
 * transfer id by originator and session, add it, send the text. sendCommand itself does no lookup.
 */
#include "user/browser/api_command_formatter.h"

#include <json/writer.h>

#include "foundation/module/ioc_container.h"
#include "user/messaging/message_formatter.h"
#include "user/portal/i_transfer_event_delegator.h"

bool ApiCommandFormatter::sendCommandForRequest(const MessagingService::SessionMessage& request,
                                                Completion completion, const std::string& name) {
  return sendCommandForJson(MessageFormatter().toJson(request), std::move(completion), name);
}

bool ApiCommandFormatter::sendCommandForJson(Json::Value request, Completion completion,
                                             const std::string& name) {
  // A member that is missing or not a string counts as empty, so the lookup is still made.
  const std::string originator =
      request["originator"].isString() ? request["originator"].asString() : "";
  const std::string session = request["session"].isString() ? request["session"].asString() : "";
  const std::string transferId =
      ioc::Container::get<ITransferEventDelegator>()->getJsId(originator, session);
  // The completion is dropped uncalled, so the caller has to answer the page itself on false.
  if (transferId.empty()) return false;
  request["transferId"] = transferId;
  sendCommand(Json::StyledWriter().write(request), name, std::move(completion));
  return true;
}

void ApiCommandFormatter::sendCommand(const std::string& payload, const std::string& name,
                                      Completion completion) {
  auto command = std::make_shared<CommandRequest>();
  command->setPayload(payload);
  command->setCommandName(name);
  ioc::Container::get<IRemoteCmdChannel>()->sendRequest(command, std::move(completion));
}
