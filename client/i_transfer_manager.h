#pragma once
// What the rest of the transfer client asks of the transfer manager, the
// module that owns every transfer from its creation to its end. Registered
// as "16ITransferManager". The request handler creates and starts transfers
// through it; the system commands ask whether transfers run and cancel them.

#include <memory>
#include <string>

#include "client/run_transfer_task.h"
#include "framework/process/app_events.h"

class ITransferManager {
 public:
  virtual ~ITransferManager() = default;

  // Starts a created transfer; throws std::runtime_error ("Transfer Manager
  // is not enabled", "transfer not found", or what the start threw).
  virtual void runTransfer(const std::string& transferId) = 0;

  // True while a started transfer is not yet finalised; transfers created
  // but never started do not count.
  virtual bool hasActiveTransfers() = 0;
  // Decided under the lock transfer start takes: false while a started
  // transfer is not finalised; otherwise every later start is refused and
  // the answer is true. So no transfer starts between the decision to shut
  // down and the shut-down itself.
  virtual bool closeForShutdown() = 0;
  // Cancels every running transfer; announces "All transfers completed"
  // (command bus type 26) when the last one is removed, or at once when none
  // runs.
  virtual void cancelAllTransfers() = 0;
  // Create a transfer for the request and keep it until it is started; the
  // id is the one the transfer library made. Throw on failure.
  virtual std::shared_ptr<TransferId> createUpload(RunTransferTask& task) = 0;
  virtual std::shared_ptr<TransferId> createDownload(RunTransferTask& task) = 0;
  // Drops a created, not yet started transfer; true when it was there.
  virtual bool removeRequest(const std::string& transferId) = 0;
};
