#include "user/shell/ws_agent_interface.h"

#include <algorithm>

#include "foundation/crypto/base64.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/remote_command.h"
#include "framework/process/event_json_converter.h"

WSAgentInterface::WSAgentInterface(const fileops::FilePath& applicationPath)
    : connector_(std::make_shared<WSUserConnector>(applicationPath)), logger_(logger::getLogger("WSAgentInterface")) {
  handlers["transfer_event"] = [this](const Json::Value& v) { onTransferEventMessage(v); };
  handlers["transfer_progress_event"] = [this](const Json::Value& v) { onTransferProgressEventMessage(v); };
  handlers["system_status"] = [this](const Json::Value& v) { onSystemStatusMessage(v); };
  handlers["session_event"] = [this](const Json::Value& v) { onSessionEventMessage(v); };
  handlers[link_words::kRemoteCommand] = [this](const Json::Value& v) {
    onRemoteCommandMessage(v);
  };
  handlers[link_words::kRemoteResponse] = [this](const Json::Value& v) {
    onRemoteResponseMessage(v);
  };
  handlers[link_words::kInteractiveRequest] = [this](const Json::Value& v) {
    onInteractiveRequestMessage(v);
  };
}

WSAgentInterface::~WSAgentInterface() {
  // The sender and receiver reach the connector and this object's handlers:
  // they end before either goes.
  stopSender();
  connector_->clearOpenHandler();
  connector_->clearCloseHandler();
  connector_->clearMessageHandler();
  connector_->clearCloseQueue();
  connector_->stop();
  connector_->cleanup();
}

void WSAgentInterface::initialize() {
  connector_->setOpenHandler([this] { onSessionOpened(); });
  connector_->setCloseHandler([this] { onSessionClosed(); });
  connector_->setMessageHandler([this](const std::string& message) { dispatch(message); });
  // A close queues behind the messages that came before it: a "begun"
  // among them belongs to the connection, and the end names its session.
  connector_->setCloseQueue([this](std::function<void()> close) { post(std::move(close)); });
  connector_->initialize();
}

void WSAgentInterface::start() {
  startSender();
  connector_->start();
}

void WSAgentInterface::stop() {
  // Cleared before the sender stops: its receiver runs what is queued (a
  // close among it) before it ends, and the connector's thread goes on until
  // its own stop. The link closing at shutdown tells no one.
  connector_->clearOpenHandler();
  connector_->clearCloseHandler();
  connector_->clearMessageHandler();
  connector_->clearCloseQueue();
  stopSender();
  connector_->stop();
  // No session follows: what still waits for one is dropped with the link.
  std::lock_guard<std::mutex> lock(sessionMutex_);
  inSession_ = false;
  held_.clear();
}

void WSAgentInterface::cleanup() { connector_->cleanup(); }

bool WSAgentInterface::sendMessage(const Json::Value& document) { return connector_->sendJson(document); }

void WSAgentInterface::setSessionEventHandler(ISessionEventHandler* handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  sessionEventHandler_ = handler;
}

void WSAgentInterface::removeSessionEventHandler() { setSessionEventHandler(nullptr); }

void WSAgentInterface::setSystemStatusEventHandler(ISystemStatusEventHandler* handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  systemStatusHandler_ = handler;
}

void WSAgentInterface::removeSystemStatusEventHandler() { setSystemStatusEventHandler(nullptr); }

void WSAgentInterface::setInteractiveRequestHandler(InteractiveRequestHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(interactiveMutex_);
  interactiveRequestHandler_ = std::move(handler);
}

void WSAgentInterface::removeInteractiveRequestHandler() { setInteractiveRequestHandler({}); }

std::shared_ptr<ITransferEventDelegator> WSAgentInterface::getTransferEventDelegator() {
  return ioc::Container::get<ITransferEventDelegator>();
}

void WSAgentInterface::onTransferEventMessage(const Json::Value& value) {
  std::shared_ptr<AppTransferEvent> event = JsonConverter<AppTransferEvent>().fromJson(value);
  if (event) getTransferEventDelegator()->dispatchEvent(event);
}

void WSAgentInterface::onTransferProgressEventMessage(const Json::Value& value) {
  std::shared_ptr<AppTransferProgressEvent> event = JsonConverter<AppTransferProgressEvent>().fromJson(value);
  if (event) getTransferEventDelegator()->dispatchEvent(event);
}

void WSAgentInterface::onSystemStatusMessage(const Json::Value& value) {
  std::shared_ptr<SystemStatusEvent> event = JsonConverter<SystemStatusEvent>().fromJson(value);
  if (event) handleSystemStatus(*event);
}

void WSAgentInterface::handleSystemStatus(const SystemStatusEvent& event) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  if (systemStatusHandler_ != nullptr) systemStatusHandler_->handleSystemStatus(event);
}

void WSAgentInterface::onSessionEventMessage(const Json::Value& value) {
  std::shared_ptr<SessionEvent> event = JsonConverter<SessionEvent>().fromJson(value);
  if (!event || event->state != SessionEvent::begun) return;
  // A "begun" that outlived its connection must not pass for the session of
  // the next one, nor hold the loop in a session while nothing is connected.
  // The id goes in first: whoever sees the session in progress sends with it.
  const std::string previous = getSessionId();
  setSessionId(event->sessionId);
  if (!connector_->setStateIf({CONNECTED, BEGINNING_SESSION, SESSION_IN_PROGRESS}, SESSION_IN_PROGRESS)) {
    setSessionId(previous);
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("session begun on a closed connection, ignored");
    return;
  }
  if (logger_->isEnabled(logger::INFO)) logger_->info("Session established with BrevantoClient");
  setInSession(true);
  notifySessionEvent(*event);
}

void WSAgentInterface::notifySessionEvent(const SessionEvent& event) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  if (sessionEventHandler_ != nullptr) sessionEventHandler_->handleSessionEvent(event);
}

void WSAgentInterface::onRemoteCommandMessage(const Json::Value& value) {
  handleRemoteCommand(value.get("payload", "").asString());
}

void WSAgentInterface::onRemoteResponseMessage(const Json::Value& value) {
  handleRemoteResponse(value.get("payload", "").asString());
}

void WSAgentInterface::handleRemoteCommand(const std::string& payload) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("handling rmtcmd ", TransferConfigMask(payload).mask());
  std::shared_ptr<IRemoteCmdChannel> channel = ioc::Container::get<IRemoteCmdChannel>();
  channel->onRecvRequest(std::make_shared<CommandRequest>(payload));
}

void WSAgentInterface::handleRemoteResponse(const std::string& payload) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("handling rmtresp ", TransferConfigMask(payload).mask());
  std::shared_ptr<IRemoteCmdChannel> channel = ioc::Container::get<IRemoteCmdChannel>();
  channel->onRecvResponse(std::make_shared<CommandResponse>(payload));
}

void WSAgentInterface::onInteractiveRequestMessage(const Json::Value& value) {
  try {
    const std::string payload = value.get("payload", "").asString();
    // Base64 takes four characters for every three bytes.
    if (payload.size() / 4 * 3 > kMaxInteractiveRequestBytes) {
      throw std::runtime_error("interactive request of " + std::to_string(payload.size()) + " bytes is too large");
    }
    const std::string request = SSLhelper::base64().decode(payload);
    if (request.empty()) throw std::runtime_error("cannot decode the message.");
    std::lock_guard<std::recursive_mutex> lock(interactiveMutex_);
    if (interactiveRequestHandler_) {
      // A copy: the handler may replace itself while it runs.
      InteractiveRequestHandler handler = interactiveRequestHandler_;
      handler(request);
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug(e.what());
  }
}

void WSAgentInterface::onSessionOpened() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("trying to start session with BrevantoClient");
  // Before the command leaves: an answer that comes at once must find the
  // state it moves on from.
  setInSession(false);
  connector_->setState(BEGINNING_SESSION);
  AgentCommand command(link_words::kBeginSession);
  command.setParam(link_words::kSessionName, process_names::kUser);
  sendCommand(command);
}

void WSAgentInterface::onSessionClosed() {
  if (logger_->isEnabled(logger::INFO)) logger_->info("Session ended with BrevantoClient");
  setInSession(false);
  notifySessionEvent(SessionEvent(SessionEvent::ended, getSessionId()));
}

void WSAgentInterface::sendInSession(const AgentCommand& command, std::function<bool()> wanted) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  if (inSession_) {
    sendCommand(command);
    return;
  }
  // Those answered by their time-out meanwhile go, so a link that stays
  // down holds no more than one time-out's worth.
  held_.erase(std::remove_if(held_.begin(), held_.end(), [](const Held& h) { return !h.wanted(); }),
              held_.end());
  held_.push_back(Held{command, std::move(wanted)});
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug(command.cmd, " waits for the session with BrevantoClient (", held_.size(),
                   " waiting)");
  }
}

void WSAgentInterface::setInSession(bool inSession) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  inSession_ = inSession;
  if (!inSession) return;
  // Sent under the lock: one asked for now queues behind them.
  std::size_t sent = 0;
  for (const Held& held : held_) {
    if (!held.wanted()) continue;
    sendCommand(held.command);
    ++sent;
  }
  if (!held_.empty() && logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("session begun: ", sent, " waiting command(s) sent, ", held_.size() - sent,
                   " answered by their time-out dropped");
  }
  held_.clear();
}
