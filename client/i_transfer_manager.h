#pragma once
// What the rest of the transfer client asks of the transfer manager, the
// module that owns every transfer from its creation to its end. Registered
// as "16ITransferManager". The system commands need only the three calls
// below; the manager adds the calls that create and run transfers.

class ITransferManager {
 public:
  virtual ~ITransferManager() = default;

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
};
