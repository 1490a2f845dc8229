#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qsk/async_timer.h"
#include "foundation/qsk/qsk_async_signal.h"
#include "transferlib/engine/transfer_variable_table.h"
#include "transferlib/engine/transfer_xvq_tamer.h"
#include "transferlib/engine/transport_engine_stats.h"
#include "transferlib/engine_error_table.h"
#include "transferlib/i_transfer.h"
#include "transferlib/network_info_provider.h"
#include "transferlib/transfer_notification.h"
#include "transferlib/transfer_properties.h"

struct file_item;
struct xmlrpc_command_info;

namespace Brevanto::Dvt {

class ConnectedServer;

// The core of one transfer: its configuration, the engine adapter it owns for
// its whole life, and the worker thread that runs the transfer as a sequence
// of attempts with restarts and a growing, cancellable back-off. Everything
// the outside learns arrives as notifications, delivered to subscribers on
// the transfer's own delivery thread in publication order.
class TransferImpl : public ITransfer {
 public:
  // The wait between attempts; returns when the delay has passed or the timer
  // was cancelled. Tests replace it so that restarts need not take a minute.
  using RestartWait = std::function<void(AsyncTimer& timer, std::chrono::milliseconds delay)>;

  TransferImpl();
  // Cancels a run still going and waits for its worker.
  ~TransferImpl() override;
  TransferImpl(const TransferImpl&) = delete;
  TransferImpl& operator=(const TransferImpl&) = delete;

  // ITransfer
  std::string getVersion() override;
  void setFileCryptConfig(const std::string& config) override;
  std::string getFileCryptConfig() override;
  std::string getTransferId() override;
  std::string getCaCertificate() override;
  void setCaCertificate(const std::string& pem) override;
  std::string getUser() override;
  void setUser(const std::string& user) override;
  std::string getPassword() override;
  void setPassword(const std::string& password) override;
  void setServers(const std::string& host) override;
  void setServerAddresses(const std::vector<std::string>& hosts) override;
  void addServerAddress(const Server& server) override;
  void clearServerAddresses() override;
  std::vector<Server> getServerAddresses() override;
  std::vector<std::string> getFiles() override;
  void setFiles(const std::vector<std::string>& files) override;
  void addFile(const std::string& path) override;
  void removeFile(const std::string& path) override;
  std::string getServiceData() override;
  std::string getStorageConfig() override;
  void setServiceData(const std::string& data) override;
  void setStorageConfig(const std::string& config) override;
  void setRestarts(int restarts) override;
  int getRestarts() override;
  // Also applied to a running session.
  void setBandwidthThrottle(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthThrottle() override;
  void setBandwidthCeiling(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthCeiling() override;
  void setBandwidthFloor(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthFloor() override;
  int getLogLevel() override;
  void setLogLevel(int level) override;
  void setLogFileName(const std::string& baseName) override;
  // Base name and time-stamp suffix; during a run with "-" and the attempt.
  std::string getLogFileName() override;
  // Throws ValidationException for a folder outside the product's log folder.
  void setLogDirectory(const std::string& directory) override;
  std::string getLogDirectory() override;
  void setLogHandler(KavlLogger::Handler handler) override;
  void setLogCallback(std::shared_ptr<ITransferLogListener> listener) override;
  void setChannelLogHandler(KavlLogger::Handler handler) override;
  void setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) override;
  void setProperty(const std::string& name, const std::string& value) override;
  void setProperty(const std::string& name, const std::string& value, PropertyOrigin origin);
  std::string getProperty(const std::string& name) override;
  int getStatus() override;
  TransferStats getStats() override;
  TransferStats getFileStatusList() override;
  void start() override;
  bool cancel() override;
  // Returns once no run is active.
  void waitForCompletion() override;
  void subscribeForTransferEvents(EventHandler handler) override;
  void subscribeForTransferEvents(ITransferNotificationListener* listener) override;
  void subscribeForTransferProgress(ProgressHandler handler) override;
  void subscribeForTransferProgress(ITransferNotificationListener* listener) override;
  void subscribeForTransferStateEvents(StateHandler handler) override;
  void subscribeForTransferStateEvents(ITransferNotificationListener* listener) override;
  void subscribeForTransferErrors(ErrorHandler handler) override;
  void subscribeForTransferErrors(ITransferNotificationListener* listener) override;
  void setStripTargetPrefix(const std::string& prefix) override;

  // 0 upload, 1 download.
  uint32_t getDirection() const { return direction_; }
  bool isProbeLoadBalancer() override;
  void setProbeLoadBalancer(bool probe) override;
  bool isUseUdpPortRange() override;
  void setUseUdpPortRange(bool use) override;
  std::string getHostName();
  std::string getIpAddress();

  void setSubfolder(const std::string& subfolder) override;
  void setTargetFileName(const std::string& name) override;
  // From the program itself (a trusted origin).
  void setProxy(const std::string& host, const std::string& port) override;
  void setProxy(const std::string& host, const std::string& port, PropertyOrigin origin);
  std::string getProxy() override;
  void setServerSideEncryption(bool encrypt) override;
  bool isServerSideEncryption() override;
  void setFileCompareCallback(FileCompareCallback callback) override;
  void setFileFilterCallback(FileFilterCallback callback) override;
  bool isGenerateManifest() override;
  std::string getTransferStatsUrl() override;

  // Where the statistics go.
  void setTransferStatsUrl(const std::string& url);
  void setDestinationDirectory(const std::string& directory);

  // Test seams: host information (by default the library's) and the wait
  // between attempts.
  void setNetworkInfoProvider(std::shared_ptr<NetworkInfoProvider> provider);
  void setRestartWait(RestartWait wait);

 protected:
  void setDirection(uint32_t direction);
  // Cancels a run still going and joins its worker. Every derived destructor
  // calls it first: the worker calls virtual operations until it ends.
  void endRun();

 private:
  // Run loop.
  void run(std::stop_token statsStop);
  void runAttempts(int& lastExitCode);
  void releaseRun();
  void applyLogVerbosity();
  void setAttemptLogFileName(int attempt);
  void publishRestartEvent();
  void publishPostTransferEvent(int state);
  // Bounded, and ended at once by `stop`.
  void publishStatistics(std::stop_token stop);

  // One attempt and the engine's callbacks.
  int attemptTransfer();
  int connectAndTransfer(session_stats& attemptStats);
  void endAttempt(int code, bool succeeded, const session_stats& attemptStats);
  session_stats collectSessionResults();
  void updateStats(const session_stats& record);
  void refreshStats();
  NetworkConnectionInfo getNetworkInfo();
  void onEngineEvent(int kind, void* data);
  void onBrokerCommand(const xmlrpc_command_info& command);
  void onEngineMessage(int number, int severity, const char* text, int length);
  void onControlChannelConnected(const ConnectedServer& server);
  void publishProgress(const session_stats& record);
  void publishFinalProgress(const session_stats& record);

  // States and notifications.
  // Exchanges the state and notifies, unless it already is `state` (or, when
  // `keepFinal`, the current state is above FAILURE). True when it changed.
  bool setState(int state, bool keepFinal = true);
  void notifyStateChange(int state);
  template <typename Notification>
  void publishNotification(TransferNotificationType kind, std::shared_ptr<Notification> n);
  void publishEvent(TransferEventType type, const std::map<std::string, std::string>& attributes,
                    const std::string& message);
  void publishError(std::shared_ptr<TransferError> error);
  template <typename Notification>
  void subscribeListener(TransferNotificationType kind, ITransferNotificationListener* listener);
  void log(bool always, const char* format, ...) __attribute__((format(printf, 3, 4)));

  TransferStats stats_;
  std::atomic<bool> cancelFlag_{false};
  // The run reached a server in one of its attempts (the worker's own).
  bool reachedServer_ = false;
  // The attempt's first lost connection, published when the attempt fails
  // and no other error of the attempt said why.
  std::mutex attemptCauseMutex_;
  bool attemptErrorPublished_ = false;
  std::shared_ptr<TransferError> lostConnection_;
  // A disk, here or the server's, was full in this attempt: the next one,
  // moments later, would meet it again.
  bool attemptOutOfSpace_ = false;
  // Every file that failed in the attempt is one here that could not be read.
  bool attemptUnreadableOnly_ = false;
  const std::string transferId_;
  std::string connectedServer_;
  const EngineErrorMap engineErrors_;
  uint32_t direction_ = 0;
  std::thread worker_;
  // Ends the statistics post of the last run.
  std::stop_source statsStop_;
  std::recursive_mutex sessionMutex_;
  std::mutex engineStatsMutex_;  // the worker and the engine's notification thread
  TransportEngineStats engineStats_;
  std::atomic<bool> progressFlag_{false};

  // A run is active from start's check until the worker has finished; a
  // second start in that span is refused.
  std::mutex runMutex_;
  std::condition_variable runEnded_;
  bool runActive_ = false;

  AsyncTimer restartTimer_;
  RestartWait restartWait_;
  std::mutex statsMutex_;
  std::atomic<int> state_{IDLE};

  mutable std::mutex logNameMutex_;
  std::string logFileName_;
  std::string logBaseName_;
  std::string logDirectory_;
  std::string timeStampSuffix_;

  std::shared_ptr<TransferVariableTable> variables_;
  std::shared_ptr<KavlLogger> logger_;
  std::shared_ptr<TransferXVQTamer> engine_;
  TransferProperties properties_;
  session_stats restartStats_{};
  bool keepRestartStats_ = false;
  file_item* savedRestartList_ = nullptr;
  std::vector<FileStatusEntry> savedFileStatusList_;

  std::mutex configMutex_;
  std::string statsUrl_;
  FileCompareCallback compareCallback_;
  FileFilterCallback filterCallback_;
  std::shared_ptr<NetworkInfoProvider> networkInfo_;

  // Shared with the deliveries still queued when the transfer goes away.
  struct Listeners {
    std::mutex mutex;
    std::map<TransferNotificationType, ITransferNotificationListener*> byKind;
  };
  const std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();

  // Last, so that it goes first: the deliveries still queued run while the
  // transfer they may ask is whole.
  bv::qsk::async_signal<TransferNotificationType> signal_;
};

template <typename Notification>
void TransferImpl::publishNotification(TransferNotificationType kind,
                                       std::shared_ptr<Notification> notification) {
  notification->setNotificationType(kind);
  signal_.emit(kind, std::move(notification));
}

// An upload: sends the file list to destination_dir on the server.
class UploadImpl : public TransferImpl {
 public:
  UploadImpl();
  ~UploadImpl() override;
};

// A download: receives the file list into destination_dir.
class DownloadImpl : public TransferImpl {
 public:
  DownloadImpl();
  ~DownloadImpl() override;
};

}  // namespace Brevanto::Dvt
