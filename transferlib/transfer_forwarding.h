/*
 * Mixes a pass-through of the transfer interface into whatever base a class names, so that a
 * wrapper only writes the operations it changes. Each call asks the virtual target() for the
 * object to use and hands the arguments straight on; results and exceptions come back unchanged.
 * No state is kept here, so the derived class decides afresh on each call which object is reached.
 * Wrappers can be stacked: the target of one may be another, and a call then travels inward until
 * an object does the work itself.
 */
#pragma once
// Every transfer operation passed on to target(), written once for all who
// forward them: the facade Transfer (to its implementation) and the client's
// decorators (to the transfer they wrap). A class that does more in an
// operation overrides it and calls on to target() itself.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transferlib/i_transfer.h"

namespace Brevanto::Dvt {

// Base has to declare these operations as virtual with the same signatures, or the override
// keywords fail to compile; it may add more of its own, which the derived class then implements.
// The aliases in the class are needed because names from a base that depends on a template
// parameter are not found unqualified. Arguments typed by Base's aliases go to an ITransfer, so
// the two sets of handler types must be the same or convert.
template <class Base>
class TransferForwarding : public Base {
 public:
  using typename Base::ErrorHandler;
  using typename Base::EventHandler;
  using typename Base::FileCompareCallback;
  using typename Base::FileFilterCallback;
  using typename Base::ProgressHandler;
  using typename Base::StateHandler;

  // clang-format off
  std::string getVersion() override { return target().getVersion(); }
  // target() runs before the forwarded call, so when it throws std::logic_error for lack of an
  // object, the setting is lost and not kept for later.
  void setFileCryptConfig(const std::string& config) override { target().setFileCryptConfig(config); }
  std::string getFileCryptConfig() override { return target().getFileCryptConfig(); }
  std::string getTransferId() override { return target().getTransferId(); }
  std::string getCaCertificate() override { return target().getCaCertificate(); }
  void setCaCertificate(const std::string& pem) override { target().setCaCertificate(pem); }
  std::string getUser() override { return target().getUser(); }
  void setUser(const std::string& user) override { target().setUser(user); }
  std::string getPassword() override { return target().getPassword(); }
  void setPassword(const std::string& password) override { target().setPassword(password); }
  void setServers(const std::string& host) override { target().setServers(host); }
  void setServerAddresses(const std::vector<std::string>& hosts) override { target().setServerAddresses(hosts); }
  void addServerAddress(const Server& server) override { target().addServerAddress(server); }
  void clearServerAddresses() override { target().clearServerAddresses(); }
  std::vector<Server> getServerAddresses() override { return target().getServerAddresses(); }
  std::vector<std::string> getFiles() override { return target().getFiles(); }
  void setFiles(const std::vector<std::string>& files) override { target().setFiles(files); }
  void addFile(const std::string& path) override { target().addFile(path); }
  void removeFile(const std::string& path) override { target().removeFile(path); }
  std::string getServiceData() override { return target().getServiceData(); }
  std::string getStorageConfig() override { return target().getStorageConfig(); }
  void setServiceData(const std::string& data) override { target().setServiceData(data); }
  void setStorageConfig(const std::string& config) override { target().setStorageConfig(config); }
  void setRestarts(int restarts) override { target().setRestarts(restarts); }
  int getRestarts() override { return target().getRestarts(); }
  // The unit is bits per second and the number passes unchanged, so a decorator that caps or
  // converts it has to do so in its own override before calling on.
  void setBandwidthThrottle(uint64_t bitsPerSecond) override { target().setBandwidthThrottle(bitsPerSecond); }
  uint64_t getBandwidthThrottle() override { return target().getBandwidthThrottle(); }
  void setBandwidthCeiling(uint64_t bitsPerSecond) override { target().setBandwidthCeiling(bitsPerSecond); }
  uint64_t getBandwidthCeiling() override { return target().getBandwidthCeiling(); }
  void setBandwidthFloor(uint64_t bitsPerSecond) override { target().setBandwidthFloor(bitsPerSecond); }
  uint64_t getBandwidthFloor() override { return target().getBandwidthFloor(); }
  int getLogLevel() override { return target().getLogLevel(); }
  void setLogLevel(int level) override { target().setLogLevel(level); }
  void setLogFileName(const std::string& baseName) override { target().setLogFileName(baseName); }
  std::string getLogFileName() override { return target().getLogFileName(); }
  void setLogDirectory(const std::string& directory) override { target().setLogDirectory(directory); }
  std::string getLogDirectory() override { return target().getLogDirectory(); }
  // The handler arrives by value and is moved on, so passing through several wrappers adds no
  // further copies. After the move the parameter must not be used, so an override that wants to
  // keep the handler has to copy it first.
  void setLogHandler(KavlLogger::Handler handler) override { target().setLogHandler(std::move(handler)); }
  // Ownership of the listener is shared: moving the shared_ptr on gives this reference to the
  // target without touching the count.
  void setLogCallback(std::shared_ptr<ITransferLogListener> listener) override { target().setLogCallback(std::move(listener)); }
  void setChannelLogHandler(KavlLogger::Handler handler) override { target().setChannelLogHandler(std::move(handler)); }
  void setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) override { target().setChannelLogCallback(std::move(listener)); }
  void setProperty(const std::string& name, const std::string& value) override { target().setProperty(name, value); }
  std::string getProperty(const std::string& name) override { return target().getProperty(name); }
  int getStatus() override { return target().getStatus(); }
  TransferStats getStats() override { return target().getStats(); }
  TransferStats getFileStatusList() override { return target().getFileStatusList(); }
  // When the target's own code calls another of its operations while starting, that call does not
  // come back through this wrapper. A decorator's overrides therefore see the calls made on the
  // decorator, not those the target makes on itself.
  void start() override { target().start(); }
  bool cancel() override { return target().cancel(); }
  void waitForCompletion() override { target().waitForCompletion(); }
  // A derived class that overrides just one of the two overloads hides the other from calls made
  // on that class, unless a using-declaration brings it back. The same holds for the progress,
  // state and error pairs below.
  void subscribeForTransferEvents(EventHandler handler) override { target().subscribeForTransferEvents(std::move(handler)); }
  // The listener is a raw pointer passed on as it is; nothing here owns it or keeps it.
  void subscribeForTransferEvents(ITransferNotificationListener* listener) override { target().subscribeForTransferEvents(listener); }
  void subscribeForTransferProgress(ProgressHandler handler) override { target().subscribeForTransferProgress(std::move(handler)); }
  void subscribeForTransferProgress(ITransferNotificationListener* listener) override { target().subscribeForTransferProgress(listener); }
  void subscribeForTransferStateEvents(StateHandler handler) override { target().subscribeForTransferStateEvents(std::move(handler)); }
  void subscribeForTransferStateEvents(ITransferNotificationListener* listener) override { target().subscribeForTransferStateEvents(listener); }
  void subscribeForTransferErrors(ErrorHandler handler) override { target().subscribeForTransferErrors(std::move(handler)); }
  void subscribeForTransferErrors(ITransferNotificationListener* listener) override { target().subscribeForTransferErrors(listener); }
  void setStripTargetPrefix(const std::string& prefix) override { target().setStripTargetPrefix(prefix); }
  void setProbeLoadBalancer(bool probe) override { target().setProbeLoadBalancer(probe); }
  bool isProbeLoadBalancer() override { return target().isProbeLoadBalancer(); }
  bool isUseUdpPortRange() override { return target().isUseUdpPortRange(); }
  void setUseUdpPortRange(bool use) override { target().setUseUdpPortRange(use); }
  void setSubfolder(const std::string& subfolder) override { target().setSubfolder(subfolder); }
  void setTargetFileName(const std::string& name) override { target().setTargetFileName(name); }
  void setProxy(const std::string& host, const std::string& port) override { target().setProxy(host, port); }
  std::string getProxy() override { return target().getProxy(); }
  void setServerSideEncryption(bool encrypt) override { target().setServerSideEncryption(encrypt); }
  bool isServerSideEncryption() override { return target().isServerSideEncryption(); }
  void setFileCompareCallback(FileCompareCallback callback) override { target().setFileCompareCallback(std::move(callback)); }
  void setFileFilterCallback(FileFilterCallback callback) override { target().setFileFilterCallback(std::move(callback)); }
  bool isGenerateManifest() override { return target().isGenerateManifest(); }
  std::string getTransferStatsUrl() override { return target().getTransferStatsUrl(); }
  // clang-format on

 protected:
  // Where the operations go; throws std::logic_error when there is nothing.
  virtual ITransfer& target() const = 0;
};

}  // namespace Brevanto::Dvt
