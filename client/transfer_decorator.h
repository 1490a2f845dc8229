#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transferlib/transfer.h"

// Stands in front of another transfer and passes every operation on to it;
// the layers the client wraps around each transfer derive from it and do more
// only in the operations they override.
class TransferDecorator : public Brevanto::Dvt::Transfer {
 public:
  using Transfer = Brevanto::Dvt::Transfer;
  using Server = Brevanto::Dvt::Server;
  using TransferStats = Brevanto::Dvt::TransferStats;
  using KavlLogger = Brevanto::Dvt::KavlLogger;
  using ITransferLogListener = Brevanto::Dvt::ITransferLogListener;
  using ITransferNotificationListener = Brevanto::Dvt::ITransferNotificationListener;

  // Throws std::invalid_argument for an empty `inner`.
  explicit TransferDecorator(std::shared_ptr<Transfer> inner);
  ~TransferDecorator() override;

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
  void setBandwidthThrottle(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthThrottle() override;
  void setBandwidthCeiling(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthCeiling() override;
  void setBandwidthFloor(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthFloor() override;
  int getLogLevel() override;
  void setLogLevel(int level) override;
  void setLogFileName(const std::string& baseName) override;
  std::string getLogFileName() override;
  void setLogDirectory(const std::string& directory) override;
  std::string getLogDirectory() override;
  void setLogHandler(KavlLogger::Handler handler) override;
  void setLogCallback(std::shared_ptr<ITransferLogListener> listener) override;
  void setChannelLogHandler(KavlLogger::Handler handler) override;
  void setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) override;
  void setProperty(const std::string& name, const std::string& value) override;
  std::string getProperty(const std::string& name) override;
  int getStatus() override;
  TransferStats getStats() override;
  TransferStats getFileStatusList() override;
  void start() override;
  bool cancel() override;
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
  void setProbeLoadBalancer(bool probe) override;
  bool isProbeLoadBalancer() override;
  bool isUseUdpPortRange() override;
  void setUseUdpPortRange(bool use) override;
  void setSubfolder(const std::string& subfolder) override;
  void setTargetFileName(const std::string& name) override;
  void setProxy(const std::string& host, const std::string& port) override;
  std::string getProxy() override;
  void setServerSideEncryption(bool encrypt) override;
  bool isServerSideEncryption() override;
  void setFileCompareCallback(FileCompareCallback callback) override;
  void setFileFilterCallback(FileFilterCallback callback) override;
  bool isGenerateManifest() override;
  std::string getTransferStatsUrl() override;

 protected:
  // Shared: the outermost layer owns the whole chain through it.
  const std::shared_ptr<Transfer> inner;
};
