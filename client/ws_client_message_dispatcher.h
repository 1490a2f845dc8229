#pragma once
// Interprets every text message a client process sends to BrevantoClient
// over the local link: an agent command ("type" "cmd") naming one of five
// commands, run with the connection it came on. Sessions open and close with
// "begin_session" and "end_session"; remote commands ("rmtcmd") and their
// responses ("rmtresp") go to the remote command channel; the launcher's
// "interactive_request" is relayed to every "BrevantoUser" session.
//
// A remote command or response is taken only on a connection with a
// session, and a command only from the session names that may send it;
// otherwise it is refused (a command is answered "error" on the
// connection). Text that is no agent command, or names no command, gets no
// answer. Handlers run on the caller's thread (the link's I/O thread), one
// message at a time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "foundation/logging/logger.h"
#include "framework/link/agent_command.h"
#include "framework/link/session.h"

class WSClientMessageDispatcher {
 public:
  using Handler = std::function<void(std::shared_ptr<IClientConnection>, const AgentCommand&)>;

  WSClientMessageDispatcher();
  virtual ~WSClientMessageDispatcher() = default;

  // True when a handler ran without an exception.
  virtual bool handleMessage(std::shared_ptr<IClientConnection> connection,
                             const std::string& message);

  // The session names a remote command of that name is taken from; none for
  // a name not listed.
  static const std::set<std::string>& allowedSenders(const std::string& commandName);

 private:
  void handleBeginSession(std::shared_ptr<IClientConnection> connection,
                          const AgentCommand& command);
  void handleEndSession(std::shared_ptr<IClientConnection> connection, const AgentCommand& command);
  void handleRemoteResponse(std::shared_ptr<IClientConnection> connection,
                            const AgentCommand& command);
  void handleRemoteCommand(std::shared_ptr<IClientConnection> connection,
                           const AgentCommand& command);
  void handleInteractiveRequest(std::shared_ptr<IClientConnection> connection,
                                const AgentCommand& command);

  // The sessions a launch request of this connection has reached already, so
  // that a repetition reaches only those it missed.
  std::set<std::string>& deliveredOn(const std::shared_ptr<IClientConnection>& connection,
                                     const std::string& request);

  std::shared_ptr<logger::logger> logger_;
  std::unordered_map<std::string, Handler> handlers_;

  struct Relay {
    std::weak_ptr<IClientConnection> connection;
    std::string request;
    std::set<std::string> delivered;
  };
  std::mutex relaysMutex_;
  std::map<const IClientConnection*, Relay> relays_;  // guarded by relaysMutex_
};
