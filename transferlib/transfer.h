#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transferlib/i_transfer.h"

namespace Brevanto::Dvt {

class TransferImpl;

// The transfer the transfer client service holds: forwards every operation to
// its implementation. A plain Transfer has none (the service's decorators
// derive from it and wrap another transfer); Upload and Download own theirs.
class Transfer : public ITransfer {
 public:
  Transfer();
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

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
  // An empty name does nothing.
  void setProperty(const std::string& name, const std::string& value) override;
  // Empty text for an empty or absent name.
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

  virtual void setProbeLoadBalancer(bool probe);
  // False when the property is absent.
  virtual bool isProbeLoadBalancer();
  virtual bool isUseUdpPortRange();
  virtual void setUseUdpPortRange(bool use);
  virtual void setSubfolder(const std::string& subfolder);
  virtual void setTargetFileName(const std::string& name);
  virtual void setProxy(const std::string& host, const std::string& port);
  virtual std::string getProxy();
  virtual void setServerSideEncryption(bool encrypt);
  virtual bool isServerSideEncryption();
  virtual void setFileCompareCallback(FileCompareCallback callback);
  virtual void setFileFilterCallback(FileFilterCallback callback);
  virtual bool isGenerateManifest();
  virtual std::string getTransferStatsUrl();

 protected:
  // Throws std::logic_error for a transfer without an implementation.
  TransferImpl& impl() const;
  TransferImpl* impl_ = nullptr;
};

// An upload through the library: owns its UploadImpl.
class Upload : public Transfer {
 public:
  Upload();
  ~Upload() override;
};

// A download through the library: owns its DownloadImpl.
class Download : public Transfer {
 public:
  Download();
  ~Download() override;
};

}  // namespace Brevanto::Dvt
