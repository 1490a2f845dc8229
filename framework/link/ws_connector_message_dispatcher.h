#pragma once
// The client side of the local link between the connection and the program:
// received messages are handled one at a time, in arrival order, on the
// dispatcher's own receive thread, each by the handler registered for its
// "type"; outgoing AgentCommands wait in a queue for the sender thread, which
// stamps each with the current session id and hands it to sendMessage.
//
// Two threads per dispatcher whatever the traffic; stopSender drains both
// queues and joins both threads. A handler that throws is logged and the next
// message goes on. A task on the receive thread may stop the dispatcher or
// let go of its last owner: the queue behind it then runs on that thread,
// which ends once the task returns.

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/logging/logger.h"
#include "framework/link/agent_command.h"

class WSConnectorMessageDispatcher {
 public:
  using Handler = std::function<void(const Json::Value&)>;

  WSConnectorMessageDispatcher();
  // Stops as stopSender does.
  virtual ~WSConnectorMessageDispatcher();
  WSConnectorMessageDispatcher(const WSConnectorMessageDispatcher&) = delete;
  WSConnectorMessageDispatcher& operator=(const WSConnectorMessageDispatcher&) = delete;

  // Queues a copy; dropped once the dispatcher has stopped.
  virtual void sendCommand(const AgentCommand& command);

  // Queues a received frame for the receive thread; frames over
  // kMaxLinkMessageBytes are refused at once.
  void dispatch(std::string payload);
  // Handles one received message now, on the calling thread; never throws.
  void onMessage(const std::string& payload);
  // Runs `task` on the receive thread after every message queued before it
  // (a close must not overtake what arrived on the connection first). While
  // the receive thread is not running, before start or once it has ended,
  // the task runs at once on the calling thread, so it is never lost.
  void post(std::function<void()> task);

  // Starts both threads, once.
  void startSender();
  // Sends and handles what is queued, then ends both threads.
  void stopSender();

  void setSessionId(const std::string& id);
  std::string getSessionId() const;

 protected:
  // Sends one document over the link; false when it could not.
  virtual bool sendMessage(const Json::Value& document) = 0;
  // Filled by the derived class's constructor, read-only afterwards.
  std::map<std::string, Handler> handlers;

  // Throws std::runtime_error "invalid message: ..." or "no type key in message: ...".
  Json::Value parseMessage(const std::string& text) const;
  // Throws std::runtime_error "did not find the message handler for: <type>".
  Handler findHandler(const std::string& type) const;
  // The oldest queued command; empty once the queue is disabled and empty.
  virtual std::shared_ptr<AgentCommand> nextCommand();

 private:
  void senderLoop();
  void receiverLoop(const std::shared_ptr<std::atomic<bool>>& letGo);
  // Runs the oldest queued task, waiting for one with `wait`; false once
  // none is left and the queue is disabled (or, without `wait`, empty).
  bool runNext(bool wait);

  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex sessionMutex_;
  std::string sessionId_;

  std::mutex queueMutex_;
  std::condition_variable queueWake_;
  std::deque<std::shared_ptr<AgentCommand>> outgoing_;
  std::deque<std::function<void()>> incoming_;
  bool enabled_ = true;  // guarded by queueMutex_
  bool started_ = false;
  bool receiving_ = false;  // guarded by queueMutex_; until the receive thread ends
  std::thread sender_;
  std::thread receiver_;
  // Set when this object ended on its receive thread, which then leaves.
  const std::shared_ptr<std::atomic<bool>> receiverLetGo_ =
      std::make_shared<std::atomic<bool>>(false);
};
