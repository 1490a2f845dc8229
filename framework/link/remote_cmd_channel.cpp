/*
 * Sends commands to the user program's sessions, matches answers to callbacks, and hands incoming
 * requests to registered handlers. sendRequest files the callback and a deadline under the command
 * id, then sends; onRecvResponse or, by way of monitorLoop, onTimeout takes the entry out, and
 * whichever comes first calls the callback. Handlers run on one-thread lanes and callbacks on a
 * shared pool, so whoever delivers a message waits for neither. Separate mutexes guard deadlines,
 * pending commands, handlers and pools; where two are held together, monitorMutex_ is taken before
 * pendingMutex_.
 */
#include "framework/link/remote_cmd_channel.h"

#include <json/json.h>

#include <algorithm>
#include <system_error>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "foundation/format/secret_masker.h"
#include "framework/link/session_controller.h"

namespace {

// For log lines only. Each use sits behind a level check, so the masking costs nothing while that
// level is off.
std::string masked(Command& command) { return TransferConfigMask(command.toString()).mask(); }

// {"type": <type>, "payload": <command text>}, indented like the command.
std::string wrap(Command& command) {
  Json::Value message;
  message["type"] = command.getMessageType();
  // The payload is a text inside the message, not a nested object, so its quotes are escaped and
  // the receiver has to parse a second time.
  message["payload"] = command.toString();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return Json::writeString(builder, message);
}

}  // namespace

RemoteCmdChannel::RemoteCmdChannel()
    : logger_(logger::getLogger("CmdChannel")),
      callbackPool_(std::make_unique<Pool>(kWorkerCount)) {
  // Started in the body, once the members that the loop uses are constructed.
  monitor_ = std::thread([this] { monitorLoop(); });
}

RemoteCmdChannel::~RemoteCmdChannel() { stop(); }

void RemoteCmdChannel::initialize() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("CmdChannel : ", "Initialize");
  setCommandTimeout(getCommandTimeout());
}

void RemoteCmdChannel::start() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("CmdChannel : ", "Started");
}

// Ends the channel in a fixed order: the monitor first, so that no new time-outs are posted, then
// the pending commands and handlers, then the threads. Commands still waiting are dropped without
// a call to their callback.
void RemoteCmdChannel::stop() {
  {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    // A later call, such as the destructor's after an explicit stop(), finds the monitor joined
    // and has nothing left to do.
    if (stopping_ && !monitor_.joinable()) return;
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("CmdChannel : ", "Stop");
    stopping_ = true;
    deadlines_.clear();
  }
  monitorWake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handlers_.clear();
  }
  // The pools are moved out under the lock but stopped outside it: work that is still finishing
  // may call post() or postToLane(), which would otherwise block on poolMutex_ while stop() waits
  // for that work.
  std::map<std::string, std::unique_ptr<Pool>> lanes;
  std::unique_ptr<Pool> callbacks;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    lanesOpen_ = false;
    lanes.swap(lanes_);
    callbacks = std::move(callbackPool_);
  }
  // Handlers and callbacks already handed out finish; then their threads end.
  for (auto& [name, lane] : lanes) lane->stop();
  if (callbacks) callbacks->stop();
}

// Applies to commands sent from now on; deadlines already filed keep their time.
void RemoteCmdChannel::setCommandTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  timeout_ = timeout;
}

std::chrono::milliseconds RemoteCmdChannel::getCommandTimeout() {
  // The configured value counts seconds: 30 becomes 30000 ms.
  return std::chrono::seconds(ioc::Container::get<IJsonConfig>()->getRestCallTimeout());
}

std::string RemoteCmdChannel::requestSessionName() const { return process_names::kUser; }

// Wraps work so that an exception ends in the log instead of reaching the pool's worker thread.
// The wrapper captures `this`, so the channel must outlive the work.
std::function<void()> RemoteCmdChannel::guarded(std::function<void()> work) {
  return [this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("command handler or callback failed: ", e.what());
    } catch (...) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("command handler or callback failed");
    }
  };
}

// `pool` is a reference to the member, so the null test happens under the lock and sees what
// stop() left there. False means that the work was dropped.
bool RemoteCmdChannel::post(std::unique_ptr<Pool>& pool, std::function<void()> work) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  if (!pool) return false;
  pool->push(guarded(std::move(work)));
  return true;
}

// Each lane has a single thread, made on first use, so work in one lane runs one at a time in the
// order of arrival, while different lanes do not hold each other up.
bool RemoteCmdChannel::postToLane(const std::string& name, std::function<void()> work) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  if (!lanesOpen_) return false;
  std::unique_ptr<Pool>& lane = lanes_[name];
  if (!lane) {
    try {
      lane = std::make_unique<Pool>(1);
    } catch (const std::system_error& e) {
      // operator[] has already put a null entry in the map; it has to go, because stop() calls
      // every lane without a null check.
      lanes_.erase(name);
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("no handler thread for command ", name, ": ", e.what());
      return false;
    }
  }
  lane->push(guarded(std::move(work)));
  return true;
}

void RemoteCmdChannel::sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) {
  if (!request) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("invalid command request pointer");
    return;
  }
  if (!callback) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("invalid callback pointer");
    return;
  }
  const std::string id = request->getCommandId();
  // Filled before the time-out monitor can read it.
  request->setSessionName(requestSessionName());
  {
    // stop() sets stopping_ under this same mutex, so a command is either filed before stop()
    // clears the maps or dropped here, in which case its callback is never called. Filing an id
    // that is still pending replaces the earlier callback and deadline.
    std::lock_guard<std::mutex> lock(monitorMutex_);
    if (stopping_) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("channel stopped, command dropped [id:", id, "]");
      return;
    }
    {
      std::lock_guard<std::mutex> pendingLock(pendingMutex_);
      pending_[id] = PendingCommand{std::move(callback), request, std::nullopt};
    }
    // The monitor runs before the message leaves.
    deadlines_[id] = std::chrono::steady_clock::now() + timeout_;
  }
  // The monitor may be sleeping without any deadline or towards a later one, and has to choose
  // again.
  monitorWake_.notify_all();
  // Called with both locks released, since sendToSession takes pendingMutex_ itself.
  sendRequestMessage(request);
}

void RemoteCmdChannel::sendRequestMessage(std::shared_ptr<CommandRequest> request) {
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("sendRequest cmd[id:", request->getCommandId(), ",name:", request->getCommandName(),
                   ",payload:", masked(*request), "]");
  }
  sendToSession(process_names::kUser, wrap(*request), request->getCommandId());
}

void RemoteCmdChannel::sendResponse(std::shared_ptr<CommandResponse> response) {
  if (!response) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("invalid command response pointer");
    return;
  }
  sendResponseMessage(response);
}

void RemoteCmdChannel::sendResponseMessage(std::shared_ptr<CommandResponse> response) {
  // Back on the connection the request came on, whatever session name the
  // peer wrote into it.
  if (response->getOriginSessionId().empty()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("response has no session to go back to [id:", response->getCommandId(), "]");
    }
    return;
  }
  sendToSessionId(response->getOriginSessionId(), wrap(*response));
}

void RemoteCmdChannel::sendToSession(const std::string& name, const std::string& text, const std::string& commandId) {
  auto sessions = ioc::Container::get<ISessionController>()->findSessionsByName(name);
  if (!commandId.empty()) {
    // The recipients are noted before anything is sent, so that even an immediate answer can be
    // checked against them in takeCallback. With no session the list is empty, the command stays
    // pending, and its callback gets the time-out.
    std::vector<std::string> ids;
    for (const auto& session : sessions) ids.push_back(session->getId());
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto found = pending_.find(commandId);
    if (found != pending_.end()) found->second.recipients = std::move(ids);
  }
  if (sessions.empty()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("No \"", name, "\" sessions available. Cannot send message");
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("dropped message: ", secrets::maskJsonText(text));
    return;
  }
  for (const auto& session : sessions) {
    if (!session->sendText(text)) {
      if (logger_->isEnabled(logger::ERROR)) {
        logger_->error("Failed to send message to session with name \"", name, "\", id \"", session->getId(), "\"");
      }
    } else if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("sent message to session with name \"", name, "\", id \"", session->getId(),
                     "\", message: ", secrets::maskJsonText(text));
    }
  }
}

void RemoteCmdChannel::sendToSessionId(const std::string& sessionId, const std::string& text) {
  auto session = ioc::Container::get<ISessionController>()->findSession(sessionId);
  if (!session) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Session \"", sessionId, "\" is gone. Cannot send message");
    }
    return;
  }
  if (!session->sendText(text)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to send message to session with id \"", sessionId, "\"");
  } else if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("sent message to session with id \"", sessionId, "\", message: ", secrets::maskJsonText(text));
  }
}

void RemoteCmdChannel::registerCommandHandler(const std::string& name, CommandHandler handler) {
  registerCommandHandler(name, std::move(handler), Order::byName);
}

void RemoteCmdChannel::registerCommandHandler(const std::string& name, CommandHandler handler,
                                              Order order) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("registered command handler for command[name: ", name, "]");
  if (name.empty()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("command name should not be empty");
    return;
  }
  if (!handler) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("invalid command handler function pointer");
    return;
  }
  std::lock_guard<std::mutex> lock(handlerMutex_);
  // emplace keeps an existing entry: a second registration under the same name changes neither
  // handler nor order until the first is unregistered.
  if (!handlers_.emplace(name, Registered{std::move(handler), order}).second &&
      logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Command handler for command[name: ", name, "] is already registered");
  }
}

void RemoteCmdChannel::unregisterCommandHandler(const std::string& name) {
  if (name.empty()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("command name should not be empty");
    return;
  }
  std::lock_guard<std::mutex> lock(handlerMutex_);
  // A request that onRecvRequest has already picked up still runs, because it carries its own copy
  // of the handler.
  if (handlers_.erase(name) != 0) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Unregister callback for command [name:", name, "]");
  } else if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("did not find the corresponding command handler for command [name:", name, "]");
  }
}

// Leaves the deadline in place; when it passes, onTimeout finds no entry and does nothing.
void RemoteCmdChannel::removeCallback(const std::string& commandId) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  if (pending_.erase(commandId) != 0 && logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Removed callback for command id :, ", commandId);
  }
}

bool RemoteCmdChannel::isPending(const std::string& commandId) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_.count(commandId) != 0;
}

// Moves the entry out under the lock, so an answer and a time-out that race for the same command
// cannot both call the callback. An empty origin skips the recipient check, as does a command
// whose recipients are not noted yet.
std::optional<RemoteCmdChannel::PendingCommand> RemoteCmdChannel::takeCallback(const std::string& commandId,
                                                                              const std::string& origin) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  auto found = pending_.find(commandId);
  if (found == pending_.end()) {
    if (!pending_.empty() && logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("did not find the corresponding request command callback [id:", commandId, "]");
    }
    return std::nullopt;
  }
  const auto& recipients = found->second.recipients;
  if (!origin.empty() && recipients &&
      std::find(recipients->begin(), recipients->end(), origin) == recipients->end()) {
    // The command waits on for its own sessions' answer or its time-out.
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("response refused: command [id:", commandId, "] was not sent to session \"", origin, "\"");
    }
    return std::nullopt;
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Get call back[id:", commandId, "]");
  PendingCommand taken = std::move(found->second);
  pending_.erase(found);
  return taken;
}

void RemoteCmdChannel::onRecvResponse(std::shared_ptr<CommandResponse> response) {
  if (!response) return;
  const std::string id = response->getCommandId();
  auto pending = takeCallback(id, response->getOriginSessionId());
  // The deadline goes only once the callback is taken; a refused answer leaves it running. If the
  // monitor has removed it in between, its onTimeout finds nothing pending.
  if (pending) {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    deadlines_.erase(id);
  }
  if (!pending) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Did not find callback for command [id:", id, ", content:", masked(*response), "]");
    }
    return;
  }
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Call the callback for command [id:", id, ", content:", masked(*response), "]");
  }
  // Runs on the pool, not on the receiving thread. After stop() the pool is gone and the callback
  // is dropped.
  post(callbackPool_, [callback = std::move(pending->callback), response] { callback(response); });
}

void RemoteCmdChannel::onRecvRequest(std::shared_ptr<CommandRequest> request) {
  if (!request) return;
  Registered registered;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    auto found = handlers_.find(request->getCommandName());
    if (found == handlers_.end()) {
      // No answer: the sender's time-out answers it.
      if (!handlers_.empty() && logger_->isEnabled(logger::DEBUG)) {
        logger_->debug("RequestDispatcher did not find the registered request command handler [id:",
                       request->getCommandId(), ",name:", request->getCommandName(), "]");
      }
      return;
    }
    // Copied so that the handler runs without handlerMutex_ and may itself register or unregister
    // handlers.
    registered = found->second;
  }
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Call the command handler for command [id:", request->getCommandId(),
                   ", content:", masked(*request), "]");
  }
  postToLane(laneOf(request->getCommandName(), registered.order),
             [handler = std::move(registered.handler), request] { handler(request); });
}

// Commands registered with Order::transfers share one lane and so run one after another even under
// different names; any other command queues only behind its own name.
std::string RemoteCmdChannel::laneOf(const std::string& name, Order order) {
  // Not a name a command can have: no command's own lane is shared.
  return order == Order::transfers ? std::string(" transfers") : name;
}

// Already runs on a callback pool thread, so it calls the callback directly. The caller gets an
// ordinary response, with the time-out status and the request's own payload.
void RemoteCmdChannel::onTimeout(const std::string& commandId) {
  auto pending = takeCallback(commandId);
  if (!pending) {
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("Command [", commandId, "] already got response before timeout");
    }
    return;
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Command Time Out[id:", commandId, "]");
  auto response = std::make_shared<CommandResponse>(pending->request);
  response->setStatus(CommandStatus::timeout);
  response->setPayload(pending->request->getPayload());
  pending->callback(response);
}

// Finds the nearest deadline by a scan of all entries and sleeps until then; every wake-up scans
// again, since entries may have come or gone. With A due at 30 s and B filed at 10 s to be due at
// 15 s, sendRequest's notify ends the wait for A and the next scan picks B.
void RemoteCmdChannel::monitorLoop() {
  std::unique_lock<std::mutex> lock(monitorMutex_);
  while (!stopping_) {
    auto next = deadlines_.end();
    for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
      if (next == deadlines_.end() || it->second < next->second) next = it;
    }
    if (next == deadlines_.end()) {
      monitorWake_.wait(lock);
      continue;
    }
    const auto deadline = next->second;  // the entry may go while we wait
    if (std::chrono::steady_clock::now() < deadline) {
      monitorWake_.wait_until(lock, deadline);
      continue;
    }
    const std::string id = next->first;
    // Erased before the time-out is posted, so that the next scan does not pick the same command
    // again.
    deadlines_.erase(next);
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("call timeout monitor [ command id: ", id, "]");
    // Released so that post() does not take poolMutex_ while monitorMutex_ is held; the loop
    // condition then reads stopping_ again under the lock.
    lock.unlock();
    post(callbackPool_, [this, id] { onTimeout(id); });
    lock.lock();
  }
}
