#include "user/shell/user_remote_cmd_channel.h"

#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "user/shell/ws_agent_interface.h"

namespace {

AgentCommand carrying(const char* name, Command& command) {
  AgentCommand agentCommand(name);
  agentCommand.setParam("payload", command.toString());
  return agentCommand;
}

}  // namespace

void UserRemoteCmdChannel::sendRequestMessage(std::shared_ptr<CommandRequest> request) {
  // sendRequest named the session before the request was shared with the
  // time-out monitor; it is only read from here on.
  if (log().isEnabled(logger::TRACE)) {
    log().trace("sendRequest cmd[id:", request->getCommandId(), ",name:", request->getCommandName(),
                ",payload:", TransferConfigMask(request->toString()).mask(), "]");
  }
  // Throws when there is none, as the caller's send then fails at once.
  std::shared_ptr<WSAgentInterface> agent = ioc::Container::get<WSAgentInterface>();
  // Looked up when asked, not held: the question may come after this
  // channel has gone.
  agent->sendInSession(carrying(link_words::kRemoteCommand, *request),
                       [id = request->getCommandId()] {
                         auto channel = std::dynamic_pointer_cast<RemoteCmdChannel>(
                             ioc::Container::find<IRemoteCmdChannel>());
                         return channel && channel->isPending(id);
                       });
}

void UserRemoteCmdChannel::sendResponseMessage(std::shared_ptr<CommandResponse> response) {
  // The one link leads back to the requester, whatever session it names.
  sendAgentCommand(carrying(link_words::kRemoteResponse, *response));
}

void UserRemoteCmdChannel::sendAgentCommand(const AgentCommand& command) {
  std::shared_ptr<WSAgentInterface> agent = ioc::Container::get<WSAgentInterface>();
  if (!agent) {
    if (log().isEnabled(logger::DEBUG)) log().debug("cannot get agent interface to send command");
    return;
  }
  agent->sendCommand(command);
}
