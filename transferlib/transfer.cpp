#include "transferlib/transfer.h"

#include <stdexcept>
#include <utility>

#include "transferlib/engine/transfer_impl.h"

namespace Brevanto::Dvt {

Transfer::Transfer() = default;
Transfer::~Transfer() = default;

TransferImpl& Transfer::impl() const {
  if (!impl_) throw std::logic_error("Transfer has no implementation");
  return *impl_;
}

std::string Transfer::getVersion() { return impl().getVersion(); }
void Transfer::setFileCryptConfig(const std::string& config) { impl().setFileCryptConfig(config); }
std::string Transfer::getFileCryptConfig() { return impl().getFileCryptConfig(); }
std::string Transfer::getTransferId() { return impl().getTransferId(); }
std::string Transfer::getCaCertificate() { return impl().getCaCertificate(); }
void Transfer::setCaCertificate(const std::string& pem) { impl().setCaCertificate(pem); }
std::string Transfer::getUser() { return impl().getUser(); }
void Transfer::setUser(const std::string& user) { impl().setUser(user); }
std::string Transfer::getPassword() { return impl().getPassword(); }
void Transfer::setPassword(const std::string& password) { impl().setPassword(password); }
void Transfer::setServers(const std::string& host) { impl().setServers(host); }
void Transfer::setServerAddresses(const std::vector<std::string>& hosts) {
  impl().setServerAddresses(hosts);
}
void Transfer::addServerAddress(const Server& server) { impl().addServerAddress(server); }
void Transfer::clearServerAddresses() { impl().clearServerAddresses(); }
std::vector<Server> Transfer::getServerAddresses() { return impl().getServerAddresses(); }
std::vector<std::string> Transfer::getFiles() { return impl().getFiles(); }
void Transfer::setFiles(const std::vector<std::string>& files) { impl().setFiles(files); }
void Transfer::addFile(const std::string& path) { impl().addFile(path); }
void Transfer::removeFile(const std::string& path) { impl().removeFile(path); }
std::string Transfer::getServiceData() { return impl().getServiceData(); }
std::string Transfer::getStorageConfig() { return impl().getStorageConfig(); }
void Transfer::setServiceData(const std::string& data) { impl().setServiceData(data); }
void Transfer::setStorageConfig(const std::string& config) { impl().setStorageConfig(config); }
void Transfer::setRestarts(int restarts) { impl().setRestarts(restarts); }
int Transfer::getRestarts() { return impl().getRestarts(); }
void Transfer::setBandwidthThrottle(uint64_t bitsPerSecond) {
  impl().setBandwidthThrottle(bitsPerSecond);
}
uint64_t Transfer::getBandwidthThrottle() { return impl().getBandwidthThrottle(); }
void Transfer::setBandwidthCeiling(uint64_t bitsPerSecond) {
  impl().setBandwidthCeiling(bitsPerSecond);
}
uint64_t Transfer::getBandwidthCeiling() { return impl().getBandwidthCeiling(); }
void Transfer::setBandwidthFloor(uint64_t bitsPerSecond) {
  impl().setBandwidthFloor(bitsPerSecond);
}
uint64_t Transfer::getBandwidthFloor() { return impl().getBandwidthFloor(); }
int Transfer::getLogLevel() { return impl().getLogLevel(); }
void Transfer::setLogLevel(int level) { impl().setLogLevel(level); }
void Transfer::setLogFileName(const std::string& baseName) { impl().setLogFileName(baseName); }
std::string Transfer::getLogFileName() { return impl().getLogFileName(); }
void Transfer::setLogDirectory(const std::string& directory) { impl().setLogDirectory(directory); }
std::string Transfer::getLogDirectory() { return impl().getLogDirectory(); }
void Transfer::setLogHandler(KavlLogger::Handler handler) {
  impl().setLogHandler(std::move(handler));
}
void Transfer::setLogCallback(std::shared_ptr<ITransferLogListener> listener) {
  impl().setLogCallback(std::move(listener));
}
void Transfer::setChannelLogHandler(KavlLogger::Handler handler) {
  impl().setChannelLogHandler(std::move(handler));
}
void Transfer::setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) {
  impl().setChannelLogCallback(std::move(listener));
}
int Transfer::getStatus() { return impl().getStatus(); }
TransferStats Transfer::getStats() { return impl().getStats(); }
TransferStats Transfer::getFileStatusList() { return impl().getFileStatusList(); }
void Transfer::start() { impl().start(); }
bool Transfer::cancel() { return impl().cancel(); }
void Transfer::waitForCompletion() { impl().waitForCompletion(); }
void Transfer::subscribeForTransferEvents(EventHandler handler) {
  impl().subscribeForTransferEvents(std::move(handler));
}
void Transfer::subscribeForTransferEvents(ITransferNotificationListener* listener) {
  impl().subscribeForTransferEvents(listener);
}
void Transfer::subscribeForTransferProgress(ProgressHandler handler) {
  impl().subscribeForTransferProgress(std::move(handler));
}
void Transfer::subscribeForTransferProgress(ITransferNotificationListener* listener) {
  impl().subscribeForTransferProgress(listener);
}
void Transfer::subscribeForTransferStateEvents(StateHandler handler) {
  impl().subscribeForTransferStateEvents(std::move(handler));
}
void Transfer::subscribeForTransferStateEvents(ITransferNotificationListener* listener) {
  impl().subscribeForTransferStateEvents(listener);
}
void Transfer::subscribeForTransferErrors(ErrorHandler handler) {
  impl().subscribeForTransferErrors(std::move(handler));
}
void Transfer::subscribeForTransferErrors(ITransferNotificationListener* listener) {
  impl().subscribeForTransferErrors(listener);
}
void Transfer::setStripTargetPrefix(const std::string& prefix) {
  impl().setStripTargetPrefix(prefix);
}
void Transfer::setProbeLoadBalancer(bool probe) { impl().setProbeLoadBalancer(probe); }
void Transfer::setUseUdpPortRange(bool use) { impl().setUseUdpPortRange(use); }
void Transfer::setSubfolder(const std::string& subfolder) { impl().setSubfolder(subfolder); }
void Transfer::setTargetFileName(const std::string& name) { impl().setTargetFileName(name); }
void Transfer::setProxy(const std::string& host, const std::string& port) {
  impl().setProxy(host, port);
}
std::string Transfer::getProxy() { return impl().getProxy(); }
void Transfer::setServerSideEncryption(bool encrypt) { impl().setServerSideEncryption(encrypt); }
void Transfer::setFileCompareCallback(FileCompareCallback callback) {
  impl().setFileCompareCallback(std::move(callback));
}
void Transfer::setFileFilterCallback(FileFilterCallback callback) {
  impl().setFileFilterCallback(std::move(callback));
}

void Transfer::setProperty(const std::string& name, const std::string& value) {
  try {
    impl().setProperty(name, value);
  } catch (const std::invalid_argument&) {
    // "Missing key": an empty name is not an error for the facade's callers.
  }
}

std::string Transfer::getProperty(const std::string& name) {
  try {
    return impl().getProperty(name);
  } catch (const std::logic_error&) {
    return {};
  }
}

namespace {

// The facade's getters of flags and texts never throw.
template <typename Get>
auto orEmpty(Get get) -> decltype(get()) {
  try {
    return get();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool Transfer::isProbeLoadBalancer() {
  return orEmpty([this] { return impl().isProbeLoadBalancer(); });
}
bool Transfer::isUseUdpPortRange() {
  return orEmpty([this] { return impl().isUseUdpPortRange(); });
}
bool Transfer::isServerSideEncryption() {
  return orEmpty([this] { return impl().isServerSideEncryption(); });
}
bool Transfer::isGenerateManifest() {
  return orEmpty([this] { return impl().isGenerateManifest(); });
}
std::string Transfer::getTransferStatsUrl() {
  return orEmpty([this] { return impl().getTransferStatsUrl(); });
}

Upload::Upload() { impl_ = new UploadImpl(); }
Upload::~Upload() {
  delete impl_;
  impl_ = nullptr;
}

Download::Download() { impl_ = new DownloadImpl(); }
Download::~Download() {
  delete impl_;
  impl_ = nullptr;
}

}  // namespace Brevanto::Dvt
