#pragma once
// The module that owns every transfer of the transfer client from its
// creation to its end: creates uploads and downloads for requests (factory
// and configurator), keeps them until they are started, runs them, follows
// each through its notifications until its post-transfer event, then
// finalises it: waits for the library to finish it, logs its outcome and
// drops it. Answers "cancel_transfer", "set_bandwidth" and "network_changed",
// and "query_transfer": "ok" while it holds the transfer the payload's
// "transferId" names (waiting for its start or running), "error" when not.
// Registered as "16ITransferManager".
//
// Each transfer is finalised on a thread of its own, so one that never
// finishes holds up only itself. A transfer is dropped only after
// waitForCompletion and never on its own notification thread, whose
// destructor would have to join that very thread. Transfers created but not
// started within the request lifetime are dropped on the next create or run;
// each holds a thread of its own, so at most maxWaitingTransfers wait at once
// and a create beyond them is refused.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "client/i_transfer_manager.h"
#include "client/transfer_log_delegate.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "framework/link/remote_command.h"
#include "transferlib/http_helper.h"
#include "transferlib/transfer.h"

class TransferManager : public IProcessModule, public ITransferManager {
 public:
  using Transfer = Brevanto::Dvt::Transfer;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Makes the bare transfer of a request (before configuration and the event
  // layers); task.download says which kind.
  using TransferMaker = std::function<std::shared_ptr<Transfer>(const RunTransferTask& task)>;

  static constexpr std::chrono::minutes kDefaultRequestLifetime{10};
  static constexpr std::size_t kDefaultMaxWaitingTransfers = 32;

  struct Options {
    // Empty: the transfer factory.
    TransferMaker makeTransfer;
    // How long a created transfer waits for its start.
    std::chrono::steady_clock::duration requestLifetime = kDefaultRequestLifetime;
    // How many created transfers may wait for their start at once.
    std::size_t maxWaitingTransfers = kDefaultMaxWaitingTransfers;
    Clock clock = std::chrono::steady_clock::now;
  };

  TransferManager();
  explicit TransferManager(Options options);
  // Cancels what still runs, waits for the finalisations under way, then
  // drops every transfer.
  ~TransferManager() override;

  std::string getName() const override { return "TransferManager"; }
  void initialize() override;
  void start() override;
  void stop() override;
  // No finalisation starts from here on; transfers still running are
  // cancelled and the finalisations under way are waited for.
  void cleanup() override;

  void runTransfer(const std::string& transferId) override;
  bool hasActiveTransfers() override;
  bool closeForShutdown() override;
  void cancelAllTransfers() override;
  std::shared_ptr<TransferId> createUpload(RunTransferTask& task) override;
  std::shared_ptr<TransferId> createDownload(RunTransferTask& task) override;
  bool removeRequest(const std::string& transferId) override;

  // Remote command handlers.
  void onCancelTransfer(std::shared_ptr<CommandRequest> request);
  void onSetBandwidth(std::shared_ptr<CommandRequest> request);
  void onNetworkChanged(std::shared_ptr<CommandRequest> request);
  void onQueryTransfer(std::shared_ptr<CommandRequest> request);

  // The outcome line of a finished transfer, by its state and exit code.
  void logTransferOutcome(Transfer& transfer);

 protected:
  // Configures the bare transfer; throws when the request must not run.
  virtual void populateTransfer(const std::shared_ptr<Transfer>& transfer, const RunTransferTask& task);
  virtual std::shared_ptr<Transfer> decorateTransfer(
      std::shared_ptr<Transfer> transfer, std::shared_ptr<const TransferConfigProperties> request);
  std::shared_ptr<Transfer> getActiveTransfer(const std::string& transferId);
  void subscribeTransfer(const std::shared_ptr<Transfer>& transfer);
  void finalizeTransfer(const std::string& transferId);
  void resetProxy();

 private:
  struct Request {
    std::shared_ptr<Transfer> transfer;
    std::chrono::steady_clock::time_point created;
  };
  struct Finalisation {
    std::thread thread;
    bool done = false;
  };
  // What the subscriptions reach the manager through: a transfer kept alive
  // elsewhere may still deliver after the manager went, and then finds none.
  struct Link {
    std::shared_mutex mutex;
    TransferManager* manager = nullptr;  // guarded by mutex
  };

  std::shared_ptr<TransferId> create(RunTransferTask& task, bool download);
  std::shared_ptr<Transfer> takeRequest(const std::string& transferId);
  void pruneRequests();
  // Erases the entry when it still holds `transfer`; announces "All
  // transfers completed" when that left the map empty.
  void removeActiveTransfer(const std::string& transferId, const std::shared_ptr<Transfer>& transfer);
  void notifyAllTransfersCompleted();
  void finalizeTask(const std::string& transferId);
  void joinFinalisations();
  void applyDetectedProxy(Transfer& transfer);
  void sendResponse(const std::shared_ptr<CommandResponse>& response);

  void onTransferEvent(const std::shared_ptr<Brevanto::Dvt::TransferEvent>& event);
  void onTransferStateEvent(const std::shared_ptr<Brevanto::Dvt::TransferStateEvent>& state);

  const TransferMaker makeTransfer_;
  const std::chrono::steady_clock::duration requestLifetime_;
  const std::size_t maxWaitingTransfers_;
  const Clock clock_;

  std::atomic<bool> enabled_{false};
  std::atomic<int> logLevel_{logger::INFO};
  // Held across the whole start of a transfer, and by closeForShutdown.
  std::mutex runMutex_;
  std::mutex requestsMutex_;
  std::map<std::string, Request> requests_;
  // Creates under way, counted against the maximum; guarded by requestsMutex_.
  std::size_t creating_ = 0;
  std::mutex activeMutex_;
  std::map<std::string, std::shared_ptr<Transfer>> activeTransfers_;
  std::mutex networkMutex_;
  std::mutex finalizeMutex_;
  std::map<std::string, Finalisation> finalisations_;
  bool finalizeOpen_ = false;  // guarded by finalizeMutex_
  bool helperInstalled_ = false;

  const std::shared_ptr<Link> link_;
  const std::shared_ptr<TransferLogDelegate> logDelegate_;
  const std::shared_ptr<Brevanto::Dvt::HttpHelper> httpHelper_;
  std::shared_ptr<logger::logger> logger_;
};
