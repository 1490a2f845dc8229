#pragma once
// A command channel towards BrevantoClient that only sends: the stand-ins of
// BrevantoClient's end derive from it and answer sendRequest their own way;
// responses, handlers and received messages go nowhere. Header only.

#include <memory>
#include <string>

#include "framework/link/remote_cmd_channel.h"

namespace brevanto::test {

class SendingCommandChannel : public IRemoteCmdChannel {
 public:
  void sendResponse(std::shared_ptr<CommandResponse>) override {}
  void registerCommandHandler(const std::string&, CommandHandler) override {}
  void unregisterCommandHandler(const std::string&) override {}
  void removeCallback(const std::string&) override {}
  void onRecvRequest(std::shared_ptr<CommandRequest>) override {}
  void onRecvResponse(std::shared_ptr<CommandResponse>) override {}
};

}  // namespace brevanto::test
