/*
 * Sets out the contract between code that drives a transfer and code that runs it. Properties,
 * files, servers, logging and subscriptions are set through plain calls, start() checks the
 * configuration and begins the run, and the status and statistics getters report on it.
 * Notifications come back in two forms: typed shared objects for a handler, or a
 * TransferNotification value for a listener. The interface holds no state, so defaults, storage
 * and locking rest with the implementer.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transferlib/file_manifest_entry.h"
#include "transferlib/kavl_logger.h"
#include "transferlib/server.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"
#include "transferlib/transfer_state_event.h"
#include "transferlib/transfer_stats.h"

namespace Brevanto::Dvt {

// Receives the common part of one kind of a transfer's notifications, on the
// transfer's delivery thread.
class ITransferNotificationListener {
 public:
  virtual ~ITransferNotificationListener() = default;
  // Passed by value, so the listener has its own object and may change it, move from it or store
  // it.
  virtual void onNotification(TransferNotification notification) = 0;
};

// One upload or download as the transfer client service sees it: configured
// through properties, files and servers, started once, watched through its
// notifications. Implemented by TransferImpl, which does the work; the
// facade Transfer and the service's decorators forward it
// (transfer_forwarding.h).
class ITransfer {
 public:
  using EventHandler = std::function<void(std::shared_ptr<TransferEvent>)>;
  using ProgressHandler = std::function<void(std::shared_ptr<TransferProgress>)>;
  using StateHandler = std::function<void(std::shared_ptr<TransferStateEvent>)>;
  using ErrorHandler = std::function<void(std::shared_ptr<TransferError>)>;
  using FileCompareCallback =
      std::function<unsigned(const FileManifestEntry& entry, unsigned defaultDisposition)>;
  using FileFilterCallback = std::function<bool(const std::string& path)>;

  // Virtual so that deleting a transfer through a base pointer, as Upload and Download do with
  // their implementations, runs the derived destructor.
  virtual ~ITransfer() = default;

  virtual std::string getVersion() = 0;
  virtual void setFileCryptConfig(const std::string& config) = 0;
  virtual std::string getFileCryptConfig() = 0;
  virtual std::string getTransferId() = 0;
  virtual std::string getCaCertificate() = 0;
  virtual void setCaCertificate(const std::string& pem) = 0;
  virtual std::string getUser() = 0;
  virtual void setUser(const std::string& user) = 0;
  virtual std::string getPassword() = 0;
  virtual void setPassword(const std::string& password) = 0;
  virtual void setServers(const std::string& host) = 0;
  virtual void setServerAddresses(const std::vector<std::string>& hosts) = 0;
  virtual void addServerAddress(const Server& server) = 0;
  virtual void clearServerAddresses() = 0;
  // Returned by value: changing the list or a Server in it does not alter the transfer, so changes
  // have to go back through the setters.
  virtual std::vector<Server> getServerAddresses() = 0;
  virtual std::vector<std::string> getFiles() = 0;
  virtual void setFiles(const std::vector<std::string>& files) = 0;
  virtual void addFile(const std::string& path) = 0;
  virtual void removeFile(const std::string& path) = 0;
  virtual std::string getServiceData() = 0;
  virtual std::string getStorageConfig() = 0;
  virtual void setServiceData(const std::string& data) = 0;
  virtual void setStorageConfig(const std::string& config) = 0;
  virtual void setRestarts(int restarts) = 0;
  virtual int getRestarts() = 0;
  // Bits per second.
  virtual void setBandwidthThrottle(uint64_t bitsPerSecond) = 0;
  virtual uint64_t getBandwidthThrottle() = 0;
  // The 64-bit type matters above about 4.29 Gbit/s: 10 Gbit/s is 10,000,000,000, while 32 bits
  // end at 4,294,967,295.
  virtual void setBandwidthCeiling(uint64_t bitsPerSecond) = 0;
  virtual uint64_t getBandwidthCeiling() = 0;
  virtual void setBandwidthFloor(uint64_t bitsPerSecond) = 0;
  virtual uint64_t getBandwidthFloor() = 0;
  virtual int getLogLevel() = 0;
  // KavlLogger treats a level as a switch: 0 stops the lines passed to its log(), and every other
  // value, negative ones included, lets them through.
  virtual void setLogLevel(int level) = 0;
  virtual void setLogFileName(const std::string& baseName) = 0;
  virtual std::string getLogFileName() = 0;
  virtual void setLogDirectory(const std::string& directory) = 0;
  virtual std::string getLogDirectory() = 0;
  // Handler and listener are separate slots in KavlLogger, so setting one there leaves the other
  // in place and a line goes to both.
  virtual void setLogHandler(KavlLogger::Handler handler) = 0;
  virtual void setLogCallback(std::shared_ptr<ITransferLogListener> listener) = 0;
  virtual void setChannelLogHandler(KavlLogger::Handler handler) = 0;
  virtual void setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) = 0;
  virtual void setProperty(const std::string& name, const std::string& value) = 0;
  // An implementation may report a missing name with a std::logic_error type such as
  // std::out_of_range; Transfer turns that into empty text.
  virtual std::string getProperty(const std::string& name) = 0;
  virtual int getStatus() = 0;
  virtual TransferStats getStats() = 0;
  virtual TransferStats getFileStatusList() = 0;
  // Throws ValidationException for a run already active, a transfer whose run
  // has ended (a transfer runs once) or a configuration that cannot run.
  virtual void start() = 0;
  virtual bool cancel() = 0;
  virtual void waitForCompletion() = 0;
  virtual void subscribeForTransferEvents(EventHandler handler) = 0;
  // A raw pointer passes no ownership, unlike the shared_ptr of the log callbacks, so the
  // listener's lifetime stays with the caller. A literal nullptr selects this overload, because a
  // pointer conversion ranks above the conversion to std::function.
  virtual void subscribeForTransferEvents(ITransferNotificationListener* listener) = 0;
  virtual void subscribeForTransferProgress(ProgressHandler handler) = 0;
  virtual void subscribeForTransferProgress(ITransferNotificationListener* listener) = 0;
  virtual void subscribeForTransferStateEvents(StateHandler handler) = 0;
  virtual void subscribeForTransferStateEvents(ITransferNotificationListener* listener) = 0;
  virtual void subscribeForTransferErrors(ErrorHandler handler) = 0;
  virtual void subscribeForTransferErrors(ITransferNotificationListener* listener) = 0;
  virtual void setStripTargetPrefix(const std::string& prefix) = 0;
  virtual void setProbeLoadBalancer(bool probe) = 0;
  // False when the property is absent.
  virtual bool isProbeLoadBalancer() = 0;
  // An implementation may throw here; Transfer answers false instead, so through it a failure and
  // a cleared flag look the same.
  virtual bool isUseUdpPortRange() = 0;
  virtual void setUseUdpPortRange(bool use) = 0;
  virtual void setSubfolder(const std::string& subfolder) = 0;
  virtual void setTargetFileName(const std::string& name) = 0;
  virtual void setProxy(const std::string& host, const std::string& port) = 0;
  virtual std::string getProxy() = 0;
  virtual void setServerSideEncryption(bool encrypt) = 0;
  virtual bool isServerSideEncryption() = 0;
  virtual void setFileCompareCallback(FileCompareCallback callback) = 0;
  virtual void setFileFilterCallback(FileFilterCallback callback) = 0;
  virtual bool isGenerateManifest() = 0;
  virtual std::string getTransferStatsUrl() = 0;
};

}  // namespace Brevanto::Dvt
