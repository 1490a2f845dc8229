#pragma once
// The remote command channel of the user program. The user program is a
// client of BrevantoClient's local link, not a server: requests and responses
// leave as agent commands ("rmtcmd", "rmtresp") through the agent interface
// instead of through named sessions; a request waits for the link's session
// (WSAgentInterface::sendInSession), bounded by its time-out. Everything else
// is RemoteCmdChannel's.
// Registered in the module registry as "17IRemoteCmdChannel".

#include <memory>

#include "framework/link/agent_command.h"
#include "framework/link/remote_cmd_channel.h"

class UserRemoteCmdChannel : public RemoteCmdChannel {
 protected:
  void sendRequestMessage(std::shared_ptr<CommandRequest> request) override;
  void sendResponseMessage(std::shared_ptr<CommandResponse> response) override;
  // Queues a response on the agent interface, looked up at every send.
  virtual void sendAgentCommand(const AgentCommand& command);
};
