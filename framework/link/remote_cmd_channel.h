#pragma once
// The remote command channel: sends remote commands to another process of
// the product over the local link and runs the handlers of the commands it
// receives. Every sent request is answered exactly once: by its response or,
// when none came within the command time-out, by a response with the status
// "timeout"; a later answer is dropped. Registered in the module registry as
// "17IRemoteCmdChannel".
//
// Received requests of one command name are handled one at a time, in
// arrival order, on a handler thread of that name's own (made when the first
// one arrives, so one per registered name at most): a slow handler holds up
// the later requests of its name and no other, and a "cancel_transfer" never
// waits behind a "network_changed". The commands of one transfer keep their
// arrival order whatever their names: the handlers registered for them
// share one lane, so a "cancel_transfer" sent right after a
// "start_transfer" finds the transfer started (and each name still keeps
// its own order). Response callbacks run on a small pool beside them, so a
// handler may wait for the answer to a command it sent.
// One monitor thread keeps every time-out. None of these is the caller's or
// the link reader's thread. stop drops what is pending and joins every thread
// the channel started, so none outlives it: do not call stop from a handler
// or callback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "foundation/qsk/qsk_task_pool.h"
#include "framework/link/remote_command.h"

class IRemoteCmdChannel {
 public:
  using ResponseCallback = std::function<void(std::shared_ptr<CommandResponse>)>;
  using CommandHandler = std::function<void(std::shared_ptr<CommandRequest>)>;
  // Which received requests a handler's requests keep their order among.
  enum class Order {
    byName,     // those of its name
    transfers,  // every request of the handlers registered so: the transfers' commands
  };

  virtual ~IRemoteCmdChannel() = default;
  virtual void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) = 0;
  virtual void sendResponse(std::shared_ptr<CommandResponse> response) = 0;
  // The first handler of a name stays.
  virtual void registerCommandHandler(const std::string& name, CommandHandler handler) = 0;
  // A channel without lanes per transfer keeps the order of each name only.
  virtual void registerCommandHandler(const std::string& name, CommandHandler handler, Order) {
    registerCommandHandler(name, std::move(handler));
  }
  virtual void unregisterCommandHandler(const std::string& name) = 0;
  // The callback of that command will never run.
  virtual void removeCallback(const std::string& commandId) = 0;
  virtual void onRecvRequest(std::shared_ptr<CommandRequest> request) = 0;
  virtual void onRecvResponse(std::shared_ptr<CommandResponse> response) = 0;
};

class RemoteCmdChannel : public IProcessModule, public IRemoteCmdChannel {
 public:
  // Callback threads.
  static constexpr std::uint32_t kWorkerCount = 4;

  RemoteCmdChannel();
  ~RemoteCmdChannel() override;

  std::string getName() const override { return "CmdChannel"; }
  // Takes the command time-out from the configuration ("rest-call-timeout").
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override;
  void sendResponse(std::shared_ptr<CommandResponse> response) override;
  void registerCommandHandler(const std::string& name, CommandHandler handler) override;
  void registerCommandHandler(const std::string& name, CommandHandler handler,
                              Order order) override;
  void unregisterCommandHandler(const std::string& name) override;
  void removeCallback(const std::string& commandId) override;
  void onRecvRequest(std::shared_ptr<CommandRequest> request) override;
  void onRecvResponse(std::shared_ptr<CommandResponse> response) override;

  // The wait for a response, for commands sent from now on.
  void setCommandTimeout(std::chrono::milliseconds timeout);
  // Whether the request with that id still waits for its answer.
  bool isPending(const std::string& commandId);

 protected:
  // Sends a text to every link session of that name (the server side). The
  // sessions of a request are noted first: only they may answer it.
  virtual void sendToSession(const std::string& name, const std::string& text, const std::string& commandId = {});
  // Sends a text to the one session a request came on.
  virtual void sendToSessionId(const std::string& sessionId, const std::string& text);
  virtual std::chrono::milliseconds getCommandTimeout();
  // The session name a sent request carries: the user process's.
  virtual std::string requestSessionName() const;
  virtual void sendRequestMessage(std::shared_ptr<CommandRequest> request);
  virtual void sendResponseMessage(std::shared_ptr<CommandResponse> response);

  logger::logger& log() { return *logger_; }

 private:
  struct PendingCommand {
    ResponseCallback callback;
    std::shared_ptr<CommandRequest> request;
    // The link sessions the request went to, once it was sent to sessions.
    std::optional<std::vector<std::string>> recipients;
  };

  // A response that names the session it came on is taken only from a
  // session its request went to; empty `origin` (in-process) is not checked.
  std::optional<PendingCommand> takeCallback(const std::string& commandId, const std::string& origin = {});
  void onTimeout(const std::string& commandId);
  void monitorLoop();
  using Pool = bv::qsk::task_pool<std::function<void()>>;
  // Runs work on a pool of the channel; false once the channel has stopped.
  bool post(std::unique_ptr<Pool>& pool, std::function<void()> work);
  // Runs a handler on the lane of its command name; false once stopped.
  bool postToLane(const std::string& name, std::function<void()> work);
  std::function<void()> guarded(std::function<void()> work);

  std::shared_ptr<logger::logger> logger_;

  std::mutex pendingMutex_;
  std::map<std::string, PendingCommand> pending_;

  struct Registered {
    CommandHandler handler;
    Order order = Order::byName;
  };
  // The lane a received request runs on.
  static std::string laneOf(const std::string& name, Order order);

  std::mutex handlerMutex_;
  std::map<std::string, Registered> handlers_;

  std::mutex monitorMutex_;
  std::condition_variable monitorWake_;
  std::map<std::string, std::chrono::steady_clock::time_point> deadlines_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
  bool stopping_ = false;  // guarded by monitorMutex_

  std::mutex poolMutex_;
  // One thread per command name, and the transfers' lanes: arrival order
  // within each.
  std::map<std::string, std::unique_ptr<Pool>> lanes_;
  bool lanesOpen_ = true;  // guarded by poolMutex_
  std::unique_ptr<Pool> callbackPool_;
  std::thread monitor_;
};
