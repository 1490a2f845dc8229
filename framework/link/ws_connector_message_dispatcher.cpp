/*
 * Carries messages both ways over a link with two queues, each worked off by its own thread.
 * Received text and posted tasks share one queue, so a task keeps its place among the messages;
 * commands go into the other and leave as JSON documents. One mutex guards both queues and the
 * enabled flag. Once stopSender clears that flag, new commands and messages are dropped and the
 * threads end when their queues are empty. The flag is not set again, so a stopped dispatcher
 * cannot be restarted.
 */
#include "framework/link/ws_connector_message_dispatcher.h"

#include <json/json.h>

#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"

WSConnectorMessageDispatcher::WSConnectorMessageDispatcher()
    : logger_(logger::getLogger("WSConnectorMessageDispatcher")) {}

WSConnectorMessageDispatcher::~WSConnectorMessageDispatcher() {
  stopSender();
  // Only a destructor running on the receive thread finds receiver_ still joinable after
  // stopSender. Destroying a joinable std::thread would end the process, hence the detach.
  if (receiver_.joinable() && receiver_.get_id() == std::this_thread::get_id()) {
    // A task let go of the last owner: the receive thread ends once that
    // task returns, touching nothing of this object.
    *receiverLetGo_ = true;
    receiver_.detach();
  }
}

void WSConnectorMessageDispatcher::setSessionId(const std::string& id) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  sessionId_ = id;
}

std::string WSConnectorMessageDispatcher::getSessionId() const {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return sessionId_;
}

void WSConnectorMessageDispatcher::sendCommand(const AgentCommand& command) {
  auto copy = std::make_shared<AgentCommand>(command);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!enabled_) return;
    outgoing_.push_back(std::move(copy));
  }
  // Both threads wait on this one condition variable, each for its own queue, so notify_one could
  // wake the wrong one and leave the command lying.
  queueWake_.notify_all();
}

void WSConnectorMessageDispatcher::dispatch(std::string payload) {
  if (payload.size() > kMaxLinkMessageBytes) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Failed to handle websocket message: message of ", payload.size(), " bytes is too large");
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!enabled_) return;
    incoming_.push_back([this, payload = std::move(payload)] { onMessage(payload); });
  }
  queueWake_.notify_all();
}

void WSConnectorMessageDispatcher::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // Read under the lock under which runNext clears it, so a task cannot slip into a queue that
  // nobody will empty again. The lock is dropped before the task runs, because the task may itself
  // call post or sendCommand.
  if (!receiving_) {
    lock.unlock();
    task();
    return;
  }
  incoming_.push_back(std::move(task));
  lock.unlock();
  queueWake_.notify_all();
}

Json::Value WSConnectorMessageDispatcher::parseMessage(const std::string& text) const {
  Json::Value root;
  if (!json_forms::parse(text, root)) {
    throw std::runtime_error("invalid message: " + secrets::maskLinkText(text));
  }
  if (!root.isObject() || !root.isMember("type")) {
    throw std::runtime_error("no type key in message: " + secrets::maskLinkText(text));
  }
  return root;
}

WSConnectorMessageDispatcher::Handler WSConnectorMessageDispatcher::findHandler(const std::string& type) const {
  auto found = handlers.find(type);
  if (found == handlers.end()) throw std::runtime_error("did not find the message handler for: " + type);
  return found->second;
}

void WSConnectorMessageDispatcher::onMessage(const std::string& payload) {
  try {
    const Json::Value root = parseMessage(payload);
    // A numeric type is turned into text, so {"type":5} looks for the handler "5"; an object or
    // array there makes asString throw, which is caught below.
    findHandler(root["type"].asString())(root);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Failed to handle websocket message: ", e.what());
  } catch (...) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Failed to handle websocket message: unknown exception");
  }
}

std::shared_ptr<AgentCommand> WSConnectorMessageDispatcher::nextCommand() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // With three commands queued when the dispatcher stops, the next three calls still return them
  // and the fourth returns null, which ends senderLoop.
  queueWake_.wait(lock, [this] { return !outgoing_.empty() || !enabled_; });
  if (outgoing_.empty()) return nullptr;
  auto command = std::move(outgoing_.front());
  outgoing_.pop_front();
  return command;
}

void WSConnectorMessageDispatcher::senderLoop() {
  JsonConverter<AgentCommand> converter;
  while (auto command = nextCommand()) {
    // Stamped at sending, not at queuing, so a command that waited carries the id valid now.
    command->sid = getSessionId();
    Json::Value document;
    converter.toJson(*command, document);
    try {
      sendMessage(document);
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to send command ", command->cmd, ": ", e.what());
    }
  }
}

bool WSConnectorMessageDispatcher::runNext(bool wait) {
  std::function<void()> next;
  {
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (wait) queueWake_.wait(lock, [this] { return !incoming_.empty() || !enabled_; });
    if (incoming_.empty()) {
      receiving_ = false;
      return false;
    }
    next = std::move(incoming_.front());
    incoming_.pop_front();
  }
  // Copied: the task may end this object.
  const std::shared_ptr<logger::logger> log = logger_;
  try {
    next();
  } catch (const std::exception& e) {
    if (log->isEnabled(logger::ERROR)) log->error("Failed to handle a queued task: ", e.what());
  }
  return true;
}

void WSConnectorMessageDispatcher::receiverLoop(const std::shared_ptr<std::atomic<bool>>& letGo) {
  while (runNext(true)) {
    // letGo is the thread's own share of the flag and outlives the object, so it must be read
    // before runNext is called again and touches a member.
    if (*letGo) return;
  }
}

void WSConnectorMessageDispatcher::startSender() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (started_ || !enabled_) return;
  started_ = true;
  receiving_ = true;
  sender_ = std::thread([this] { senderLoop(); });
  receiver_ = std::thread([this, letGo = receiverLetGo_] { receiverLoop(letGo); });
}

void WSConnectorMessageDispatcher::stopSender() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Changed under the lock, so a thread that has just tested its condition and is about to sleep
    // cannot miss the wake-up.
    enabled_ = false;
  }
  queueWake_.notify_all();
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
  if (receiver_.joinable() && receiver_.get_id() == std::this_thread::get_id()) {
    // From a task on the receive thread, which cannot be joined here: what
    // is queued behind that task runs now, in order, as it would have.
    while (runNext(false)) {
    }
  } else if (receiver_.joinable()) {
    receiver_.join();
  }
}
