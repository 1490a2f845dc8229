#pragma once
// Sends the two remote commands with which the user program has
// BrevantoClient create a transfer ("create_transfer", the request completed
// with the detected proxy) and start it ("start_transfer"), and hands every
// answer unchanged to the caller: "ok", "error", or the channel's own
// "timeout". It judges no answer; the transfer generator does. It remembers
// the last command it sent, so that the caller can withdraw that command's
// callback.
//
// Any thread may send; the last command sent is kept under a lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "framework/link/remote_command.h"
#include "requests/transfer_config_properties.h"

class TransferInitiator {
 public:
  using AnswerCallback = std::function<void(std::shared_ptr<CommandResponse>)>;

  TransferInitiator();
  virtual ~TransferInitiator() = default;

  // "create_transfer" with the request (its serialised root) as payload,
  // completed with the proxy that ProxyService knows now. The proxy service
  // and the command channel come from the module registry; a missing one
  // throws std::out_of_range and nothing is sent.
  void initiateTransfer(const std::string& requestText, AnswerCallback callback);
  void initiateTransfer(const TransferConfigProperties& request, AnswerCallback callback);
  // "start_transfer" with exactly the payload given.
  void startTransfer(const std::string& payload, AnswerCallback callback);
  // "cancel_transfer" of the transfer the id names. Not a pending command:
  // removeCommandCallback leaves its callback alone.
  void cancelTransfer(const std::string& transferId, AnswerCallback callback);
  // "query_transfer": answered "ok" while BrevantoClient holds the transfer
  // (waiting for its start or running). Not a pending command either.
  void queryTransfer(const std::string& transferId, AnswerCallback callback);
  // The callback of the last command sent will never run.
  void removeCommandCallback();

  // The create payload: the request with the current proxy, as one line of
  // compact JSON and a line feed.
  std::string buildCreatePayload(const TransferConfigProperties& request) const;
  // The id of the last command sent; empty before the first.
  std::string pendingCommandId() const;

 private:
  void send(const std::string& name, const std::string& payload, AnswerCallback callback);
  // A command about one transfer ({"transferId": id}), not kept as pending.
  static void sendAbout(const char* name, const std::string& transferId, AnswerCallback callback);

  mutable std::mutex mutex_;
  std::string pendingCommandId_;
  std::shared_ptr<logger::logger> logger_;
};
