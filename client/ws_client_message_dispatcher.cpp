/*
 * Parses a message into an agent command, looks its name up in a table filled by the constructor
 * and runs the handler with the connection. A session must be begun first for remote commands and
 * responses, because their handlers take the sender's name and id from the connection's session.
 * Interactive requests depend instead on the user sessions that the session controller finds, and
 * a record of deliveries per connection, kept under a mutex, stops a request repeated in a row
 * from reaching the same session twice.
 */
#include "client/ws_client_message_dispatcher.h"

#include <json/json.h>

#include <exception>

#include "foundation/format/secret_masker.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/remote_command.h"
#include "framework/link/session_controller.h"
#include "framework/process/event_json_converter.h"
#include "requests/link_commands.h"

namespace {

// The writer's indented form: three blanks.
std::string styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return Json::writeString(builder, value);
}

// The member of the command's parameters, null when absent.
Json::Value param(const AgentCommand& command, const char* key) {
  // Parameters that are an array or a plain value count as absent, since JsonCpp's keyed get
  // raises an error on them.
  return command.params.isObject() ? command.params.get(key, Json::Value()) : Json::Value();
}

std::string commandText(const AgentCommand& command) {
  Json::Value value;
  JsonConverter<AgentCommand>().toJson(command, value);
  return secrets::maskJsonText(styled(value));
}

}  // namespace

WSClientMessageDispatcher::WSClientMessageDispatcher()
    : logger_(logger::getLogger("WSClientMessageDispatcher")) {
  const std::pair<const char*, void (WSClientMessageDispatcher::*)(
                                   std::shared_ptr<IClientConnection>, const AgentCommand&)>
      table[] = {
          {link_words::kBeginSession, &WSClientMessageDispatcher::handleBeginSession},
          {link_words::kEndSession, &WSClientMessageDispatcher::handleEndSession},
          {link_words::kRemoteResponse, &WSClientMessageDispatcher::handleRemoteResponse},
          {link_words::kRemoteCommand, &WSClientMessageDispatcher::handleRemoteCommand},
          {link_words::kInteractiveRequest, &WSClientMessageDispatcher::handleInteractiveRequest},
      };
  for (const auto& [name, handler] : table) {
    // The closure holds this, so the table works only for the object that built it. The
    // init-capture copies the pointer, since a structured binding could not be captured directly
    // before C++20.
    handlers_[name] = [this, handler = handler](std::shared_ptr<IClientConnection> connection,
                                                const AgentCommand& command) {
      (this->*handler)(std::move(connection), command);
    };
  }
}

// Looks the name up in a static table and returns a reference to a static set, so the result stays
// valid. An unlisted name gets the empty set, whose count is 0 for every session name, which makes
// handleRemoteCommand refuse it: a new command must be added here before it can be used.
// kMaintenanceShutdown from a kUser session is refused too, as its set holds only kWatchdog.
const std::set<std::string>& WSClientMessageDispatcher::allowedSenders(
    const std::string& commandName) {
  static const std::set<std::string> kUser = {process_names::kUser};
  static const std::set<std::string> kWatchdog = {process_names::kWatchdog};
  static const std::set<std::string> kNobody;
  // clang-format off
  static const std::map<std::string, const std::set<std::string>*> kSenders = {
      {link_commands::kCreateTransfer,      &kUser},
      {link_commands::kStartTransfer,       &kUser},
      {link_commands::kCancelTransfer,      &kUser},
      {link_commands::kSetBandwidth,        &kUser},
      {link_commands::kQueryTransfer,       &kUser},
      {link_commands::kNetworkChanged,      &kUser},
      {link_commands::kShutdown,            &kUser},
      {link_commands::kMaintenanceShutdown, &kWatchdog},
  };
  // clang-format on
  auto found = kSenders.find(commandName);
  return found == kSenders.end() ? kNobody : *found->second;
}

bool WSClientMessageDispatcher::handleMessage(std::shared_ptr<IClientConnection> connection,
                                              const std::string& message) {
  std::optional<AgentCommand> command = JsonConverter<AgentCommand>().fromJson(message);
  if (!command || !connection) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("cannot handle message");
    return false;
  }
  auto found = handlers_.find(command->cmd);
  if (found == handlers_.end()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Unknown command: ", command->cmd);
    return false;
  }
  try {
    // The handler takes over the connection here; the command stays in this frame so that the
    // catch blocks can still log it.
    found->second(std::move(connection), *command);
    // True does not mean that the command succeeded: the begin-session, remote command and remote
    // response handlers catch and log standard exceptions themselves.
    return true;
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Error in command handler: ", e.what(), "; cmd: ", commandText(*command));
    }
  } catch (...) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Unknown error in command handler; cmd: ", commandText(*command));
  }
  return false;
}

// Answers with a begun event both for a new session and for one already in progress, so a repeated
// command gets the same id again and its session_name is ignored. A standard exception before the
// send is logged and leaves the client without an event.
void WSClientMessageDispatcher::handleBeginSession(std::shared_ptr<IClientConnection> connection,
                                                   const AgentCommand& command) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("handling ", command.cmd, " command");
  try {
    std::shared_ptr<ISession> session = connection->getSession();
    if (session) {
      if (logger_->isEnabled(logger::TRACE)) {
        logger_->trace("session with id ", session->getId(), ", and name ", session->getName(),
                       " is already in progress");
      }
    } else {
      const Json::Value name = param(command, "session_name");
      const std::string sessionName = name.isNull() ? std::string() : name.asString();
      if (logger_->isEnabled(logger::TRACE)) logger_->trace("creating session for: ", sessionName);
      session = ioc::Container::get<ISessionController>()->createSession(connection, sessionName);
      // Attached before the event goes out, so a command that the client sends on receiving the
      // event already finds its session.
      connection->exchangeSession(session);
    }
    Json::Value event;
    JsonConverter<SessionEvent>().toJson(SessionEvent(SessionEvent::begun, session->getId()),
                                         event);
    connection->sendJson(event);
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info("Started session with ", session->getName(), ", id: ", session->getId());
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Failed to handle begin session command: ", e.what());
  }
}

void WSClientMessageDispatcher::handleEndSession(std::shared_ptr<IClientConnection> connection,
                                                 const AgentCommand& command) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("handling ", command.cmd, " command");
  // Detaching first means that a second end_session finds nothing and returns without an event.
  // The local pointer keeps the session alive for the log line after the controller has removed
  // it.
  std::shared_ptr<ISession> session = connection->exchangeSession(nullptr);
  if (!session) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("no active session to end");
    return;
  }
  ioc::Container::get<ISessionController>()->removeSession(session->getId());
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("session ended; id \"", session->getId(), "\", name \"", session->getName(),
                   "\"");
  }
  Json::Value event;
  JsonConverter<SessionEvent>().toJson(SessionEvent(SessionEvent::ended), event);
  connection->sendJson(event);
}

void WSClientMessageDispatcher::handleRemoteCommand(std::shared_ptr<IClientConnection> connection,
                                                    const AgentCommand& command) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("handling ", command.cmd);
  try {
    auto channel = ioc::Container::get<IRemoteCmdChannel>();
    auto request = std::make_shared<CommandRequest>(param(command, "payload").asString());
    std::shared_ptr<ISession> session = connection->getSession();
    const std::string& name = request->getCommandName();
    bool allowed = false;
    if (!session) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("session not found for command request \"", name,
                      "\", the command is refused");
      }
    } else if (allowedSenders(name).count(session->getName()) == 0) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("command request \"", name, "\" is refused from session \"",
                      session->getName(), "\"");
      }
    } else {
      allowed = true;
    }
    if (!allowed) {
      // The sender learns at once instead of at its time-out.
      auto refusal = std::make_shared<CommandResponse>(request);
      // The refusal carries the request's own payload back and goes out on the connection, because
      // there may be no session to send through.
      refusal->setPayload(request->getPayload());
      Json::Value message;
      message["type"] = refusal->getMessageType();
      message["payload"] = refusal->toString();
      connection->sendText(styled(message));
      return;
    }
    // Name and id are taken from the connection's session, not from the message, and are set
    // before the channel sees the request.
    request->setSessionName(session->getName());
    request->setOriginSessionId(session->getId());
    channel->onRecvRequest(request);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("Failed to handle command request: ", e.what());
  }
}

void WSClientMessageDispatcher::handleRemoteResponse(std::shared_ptr<IClientConnection> connection,
                                                     const AgentCommand& command) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("handling ", command.cmd);
  try {
    auto channel = ioc::Container::get<IRemoteCmdChannel>();
    auto response = std::make_shared<CommandResponse>(param(command, "payload").asString());
    std::shared_ptr<ISession> session = connection->getSession();
    // Unlike a refused command, a refused response is only logged; the sender gets no message.
    if (!session) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("session not found for command response \"", response->getCommandName(),
                      "\", the response is refused");
      }
      return;
    }
    response->setSessionName(session->getName());
    // The channel takes it only from a session its command went to.
    response->setOriginSessionId(session->getId());
    channel->onRecvResponse(response);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("Failed to handle command response: ", e.what());
  }
}

// The caller must hold relaysMutex_ for as long as it uses the returned reference, which points
// into relays_. Only the last request of each connection is remembered: after requests A, B, A on
// one connection, the second A starts with an empty set and goes to every session again.
std::set<std::string>& WSClientMessageDispatcher::deliveredOn(
    const std::shared_ptr<IClientConnection>& connection, const std::string& request) {
  // Entries of destroyed connections go first; this bounds the map and keeps a new connection at a
  // reused address from meeting an old record.
  for (auto it = relays_.begin(); it != relays_.end();) {
    it = it->second.connection.expired() ? relays_.erase(it) : std::next(it);
  }
  Relay& relay = relays_[connection.get()];
  // A new entry holds an empty weak pointer, which locks to null, and so is filled here as well.
  if (relay.connection.lock() != connection || relay.request != request) {
    relay = Relay{connection, request, {}};
  }
  return relay.delivered;
}

// Answers ok only when every session found now has the request. With sessions 1 and 2, if 2 fails,
// 1 is recorded and the sender gets a failure; the same request repeated skips 1, tries 2 and is
// answered ok if that succeeds. When nothing is left to send, a repetition is answered ok at once.
void WSClientMessageDispatcher::handleInteractiveRequest(
    std::shared_ptr<IClientConnection> connection, const AgentCommand& command) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Received ", command.cmd);
  auto sessions =
      ioc::Container::get<ISessionController>()->findSessionsByName(process_names::kUser);
  Json::Value acknowledgement;
  std::string reason = "Failed to send message to BrevantoUser";
  bool sent = !sessions.empty();
  if (!sent) {
    reason = "No session established between BrevantoClient and BrevantoUser";
  } else {
    Json::Value relayed;
    relayed["type"] = link_words::kInteractiveRequest;
    relayed["payload"] = command.params;
    const std::string text = styled(relayed);
    // Held while sending, so two threads cannot both find a session undelivered and send it the
    // same request.
    std::lock_guard<std::mutex> lock(relaysMutex_);
    std::set<std::string>& delivered = deliveredOn(connection, toWireText(command.params));
    // Every session counts, and a repetition goes only where it has not arrived.
    for (const auto& session : sessions) {
      if (delivered.count(session->getId()) != 0) continue;
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug("Sending ", link_words::kInteractiveRequestOk, " acknowledgement");
      if (session->sendText(text)) {
        delivered.insert(session->getId());
      } else {
        // The loop goes on, so one failing session does not keep the request from the others.
        sent = false;
      }
    }
  }
  if (sent) {
    acknowledgement["type"] = link_words::kInteractiveRequestOk;
  } else {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Sending ", link_words::kInteractiveRequestFailed,
                     " acknowledgement: ", reason);
    acknowledgement["type"] = link_words::kInteractiveRequestFailed;
    acknowledgement["payload"] = reason;
  }
  connection->sendText(styled(acknowledgement));
}
