#pragma once
// Turns a page request about a running browser transfer ("setbandwidth",
// "canceltransfer", a lost page) into a remote command to BrevantoClient:
// finds the transfer the page (originator and session) ordered, adds its id
// as "transferId" to the request's flat JSON and sends it. Without such a
// transfer nothing is sent and the call says so.

#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "framework/link/remote_cmd_channel.h"
#include "framework/link/remote_command.h"
#include "user/messaging/session_message.h"

class ApiCommandFormatter {
 public:
  using Completion = std::function<void(std::shared_ptr<CommandResponse>)>;

  virtual ~ApiCommandFormatter() = default;

  // False when the page has no running transfer: nothing sent, the
  // completion never called.
  virtual bool sendCommandForRequest(const MessagingService::SessionMessage& request,
                                     Completion completion, const std::string& name);
  // The same for a request already in flat JSON form.
  bool sendCommandForJson(Json::Value request, Completion completion, const std::string& name);
  virtual void sendCommand(const std::string& payload, const std::string& name,
                           Completion completion);
};
