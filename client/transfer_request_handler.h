#pragma once
// Answers "create_transfer" and "start_transfer" from the user program. A
// create has the transfer manager make an upload or a download from the
// request and answers with the request whose root "transferId" names the new
// transfer (the id is the transfer library's, never the request's own); a
// start has the manager run the transfer that id names. Every command gets
// exactly one answer, "ok" or "error", whatever the request holds; a create
// that is refused says why in the answer's root "refusal". A request whose
// root "direction" disagrees with its engine mode is refused before anything
// is made. The handler keeps no transfer and no state of its own.

#include <memory>
#include <string>

#include "client/i_transfer_request_handler.h"
#include "client/run_transfer_task.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "framework/link/remote_command.h"
#include "framework/process/app_events.h"

class TransferRequestHandler : public ITransferRequestHandler, public IProcessModule {
 public:
  TransferRequestHandler();

  std::string getName() const override { return "TransferRequestHandler"; }
  void initialize() override {}
  // Registers the two command handlers with the remote command channel.
  void start() override;
  void stop() override;
  void cleanup() override {}

  bool removeRequest(const std::string& transferId) override;

  virtual void registerCommands();
  virtual void unregisterCommands();
  virtual void sendResponse(std::shared_ptr<CommandResponse> response);
  virtual void handleCreateTransfer(std::shared_ptr<CommandRequest> request);
  virtual void handleStartTransfer(std::shared_ptr<CommandRequest> request);
  // Throws what the manager's start throws.
  virtual void startTransfer(const std::string& transferId);
  // An upload or a download by the request's "mode"; empty, with the reason
  // in `refusal`, when it must not run or the manager could not create it.
  virtual std::shared_ptr<TransferId> createTransfer(
      std::shared_ptr<const TransferConfigProperties> request, std::string& refusal);

 private:
  std::shared_ptr<logger::logger> logger_;
};
