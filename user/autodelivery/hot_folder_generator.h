#pragma once
// HotFolderGenerator: the watching hot-folder queue of an upload folder. It
// builds the folder's chain on a signal pool of its own (folder monitor ->
// file event scheduler -> file event generator) and queues what the chain
// releases as complete (READY_FILES), offering it at once to the upload
// subscription. For a folder on the network it stops the monitor while the
// network is away and starts it again when it is back; the monitor's later
// start rescans the folder, and the file event generator releases nothing
// twice, so files added meanwhile go up once; what a transfer failed to send
// goes with the next rescan (forgetReleased). The pool may deliver a loss
// after the return that followed it: each change makes the monitor follow
// the network as it is now, so a late loss never leaves it stopped.
//
// startMonitor may follow a stop (the subscription was shut down and started
// again): the chain is built anew and its monitor reports everything in the
// folder, so files made while it was stopped go too. So does the first start
// of a folder from which files were delivered before (an earlier run of the
// program): the record of what went (setDelivered) keeps everything else
// back. Files still queued at stop stay queued and go with the next attempt
// after a new start. rescan looks through the whole folder again, as the
// network's return does.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qsk/qsk_broadcast_signal_pool.h"
#include "user/autodelivery/app_file_event_generator.h"
#include "user/autodelivery/file_event_scheduler.h"
#include "user/autodelivery/file_monitor.h"
#include "user/autodelivery/hot_folder_queue.h"
#include "user/autodelivery/network_folder_listener.h"

class HotFolderGenerator : public HotFolderQueue,
                           public std::enable_shared_from_this<HotFolderGenerator> {
 public:
  HotFolderGenerator() = default;

  // Builds and starts the chain; the configuration ("11IJsonConfig") gives
  // the scheduler's "min-event-interval", the task scheduler module runs its
  // waits. Created as a shared object.
  void startMonitor(const std::string& folder) override;
  void stop() override;
  // Restarts the monitor, which reports everything in the folder.
  void rescan();
  void forgetReleased(const std::vector<DeliveredFiles::Entry>& files) override;

 protected:
  virtual std::shared_ptr<FileMonitor> makeMonitor(
      const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool);
  virtual std::shared_ptr<NetworkFolderListener> makeNetworkListener(
      const std::string& folder, const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool);

 protected:
  // The pool's network signals; tests hold one back to change their order.
  virtual void onNetworkConnected();
  virtual void onNetworkDisconnected();

 private:
  std::mutex chainMutex_;  // the chain's members, start against stop
  std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool_;
  std::shared_ptr<FileMonitor> monitor_;
  std::shared_ptr<FileEventScheduler> scheduler_;
  std::shared_ptr<AppFileEventGenerator> generator_;
  std::shared_ptr<NetworkFolderListener> network_;
  bool startedBefore_ = false;
  std::shared_ptr<logger::logger> log_ = logger::getLogger("HotFolderGenerator");
};
