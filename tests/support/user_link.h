#pragma once
// The user program's end of the local link in a test process that runs the
// real BrevantoClient (running_client.h): its command channel, the transfer
// event delegator and the agent interface, registered and connected as
// BrevantoUser connects them, with short reconnect pauses. Header only:
// tests that use it link user_shell.
//
//   ASSERT_TRUE(connect_user_link(channel, delegator, agent));
//   ... remote commands reach BrevantoClient, its events the delegator ...
//   disconnect_user_link(channel, delegator, agent);

#include <chrono>
#include <memory>

#include "foundation/module/ioc_container.h"
#include "tests/support/wait.h"
#include "user/portal/transfer_event_delegator.h"
#include "user/shell/user_remote_cmd_channel.h"
#include "user/shell/ws_agent_interface.h"

namespace brevanto::test {

// True once the link's session is in progress (bounded wait).
inline bool connect_user_link(const std::shared_ptr<UserRemoteCmdChannel>& channel,
                              const std::shared_ptr<TransferEventDelegator>& delegator,
                              const std::shared_ptr<WSAgentInterface>& agent) {
  ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(channel));
  ioc::Container::add<ITransferEventDelegator>(
      std::static_pointer_cast<ITransferEventDelegator>(delegator));
  ioc::Container::add<WSAgentInterface>(agent);
  channel->initialize();
  channel->setCommandTimeout(std::chrono::seconds(20));
  delegator->start();
  agent->connector().setTiming({std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
  agent->initialize();
  agent->start();
  return wait_until([&] { return agent->connector().getState() == SESSION_IN_PROGRESS; });
}

// Any of them may be missing (a test that ended early).
inline void disconnect_user_link(const std::shared_ptr<UserRemoteCmdChannel>& channel,
                                 const std::shared_ptr<TransferEventDelegator>& delegator,
                                 const std::shared_ptr<WSAgentInterface>& agent) {
  if (agent) {
    agent->stop();
    agent->cleanup();
  }
  if (delegator) delegator->stop();
  if (channel) channel->stop();
}

}  // namespace brevanto::test
