#pragma once
// The user program's module for the local link to BrevantoClient. It owns the
// connector, begins a session named "BrevantoUser" on every connection, and
// routes what BrevantoClient sends: transfer and progress events to the
// transfer event delegator, session and system-status events to the user
// interface's handlers, remote commands and responses to the remote command
// channel, and browser launch requests to the messaging service's handler.
// Other modules send their commands through sendCommand, and remote command
// requests through sendInSession. Registered in the module registry as
// "16WSAgentInterface".
//
// Received messages are handled one at a time in arrival order (the
// dispatcher's receive thread), and the connection's close after them.
// Handlers are called under their own locks, so one removed is never called
// once the remove call has returned.

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "framework/link/ws_connector_message_dispatcher.h"
#include "framework/process/app_events.h"
#include "framework/process/session_event_handlers.h"
#include "framework/process/transfer_event_bus.h"
#include "user/messaging/page_links.h"
#include "user/portal/i_transfer_event_delegator.h"
#include "user/shell/ws_user_connector.h"

class WSAgentInterface : public WSConnectorMessageDispatcher, public IProcessModule, public IInteractiveRequestSource {
 public:

  // The largest decoded browser launch request handed on; larger ones are
  // dropped.
  static constexpr std::size_t kMaxInteractiveRequestBytes = 1u << 20;

  explicit WSAgentInterface(const fileops::FilePath& applicationPath = {});
  ~WSAgentInterface() override;

  std::string getName() const override { return "WSAgentInterface"; }
  void initialize() override;
  void start() override;
  // Sends what is queued, then closes the link without telling the handlers.
  void stop() override;
  void cleanup() override;

  virtual void setSessionEventHandler(ISessionEventHandler* handler);
  virtual void removeSessionEventHandler();
  virtual void setSystemStatusEventHandler(ISystemStatusEventHandler* handler);
  virtual void removeSystemStatusEventHandler();
  // The handler may replace or remove itself while it runs.
  void setInteractiveRequestHandler(InteractiveRequestHandler handler) override;
  void removeInteractiveRequestHandler() override;
  // Looked up in the module registry at every call.
  virtual std::shared_ptr<ITransferEventDelegator> getTransferEventDelegator();

  // Sends `command` once a session with BrevantoClient is in progress: one
  // asked for while the link is down or its session still beginning (a page
  // that comes as the program starts) waits for the session behind those
  // asked for before it, instead of being lost. `wanted` is asked again
  // before a held one leaves: one no longer wanted (its time-out has
  // answered it) is dropped, so BrevantoClient never acts on it.
  void sendInSession(const AgentCommand& command, std::function<bool()> wanted);

  // The connector, for its state and, in tests, its timing.
  WSUserConnector& connector() { return *connector_; }

 protected:
  bool sendMessage(const Json::Value& document) override;
  virtual void handleSystemStatus(const SystemStatusEvent& event);
  virtual void handleRemoteCommand(const std::string& payload);
  virtual void handleRemoteResponse(const std::string& payload);

 private:
  void onTransferEventMessage(const Json::Value& value);
  void onTransferProgressEventMessage(const Json::Value& value);
  void onSystemStatusMessage(const Json::Value& value);
  void onSessionEventMessage(const Json::Value& value);
  void onRemoteCommandMessage(const Json::Value& value);
  void onRemoteResponseMessage(const Json::Value& value);
  void onInteractiveRequestMessage(const Json::Value& value);
  void onSessionOpened();
  void onSessionClosed();
  void notifySessionEvent(const SessionEvent& event);

  // A command that waits for the session.
  struct Held {
    AgentCommand command;
    std::function<bool()> wanted;
  };
  void setInSession(bool inSession);

  std::shared_ptr<WSUserConnector> connector_;
  std::shared_ptr<logger::logger> logger_;
  std::mutex handlerMutex_;
  ISessionEventHandler* sessionEventHandler_ = nullptr;
  ISystemStatusEventHandler* systemStatusHandler_ = nullptr;
  std::recursive_mutex interactiveMutex_;
  InteractiveRequestHandler interactiveRequestHandler_;
  std::mutex sessionMutex_;
  bool inSession_ = false;   // guarded by sessionMutex_
  std::vector<Held> held_;   // guarded by sessionMutex_, in the order asked
};
