#include "client/transfer_decorator.h"

#include <stdexcept>
#include <utility>

namespace {
std::shared_ptr<Brevanto::Dvt::Transfer> checked(std::shared_ptr<Brevanto::Dvt::Transfer> inner) {
  if (!inner) throw std::invalid_argument("a transfer decorator needs a transfer to wrap");
  return inner;
}
}  // namespace

TransferDecorator::TransferDecorator(std::shared_ptr<Transfer> inner)
    : inner(checked(std::move(inner))) {}

TransferDecorator::~TransferDecorator() = default;

std::string TransferDecorator::getVersion() { return inner->getVersion(); }
void TransferDecorator::setFileCryptConfig(const std::string& config) {
  inner->setFileCryptConfig(config);
}
std::string TransferDecorator::getFileCryptConfig() { return inner->getFileCryptConfig(); }
std::string TransferDecorator::getTransferId() { return inner->getTransferId(); }
std::string TransferDecorator::getCaCertificate() { return inner->getCaCertificate(); }
void TransferDecorator::setCaCertificate(const std::string& pem) { inner->setCaCertificate(pem); }
std::string TransferDecorator::getUser() { return inner->getUser(); }
void TransferDecorator::setUser(const std::string& user) { inner->setUser(user); }
std::string TransferDecorator::getPassword() { return inner->getPassword(); }
void TransferDecorator::setPassword(const std::string& password) { inner->setPassword(password); }
void TransferDecorator::setServers(const std::string& host) { inner->setServers(host); }
void TransferDecorator::setServerAddresses(const std::vector<std::string>& hosts) {
  inner->setServerAddresses(hosts);
}
void TransferDecorator::addServerAddress(const Server& server) { inner->addServerAddress(server); }
void TransferDecorator::clearServerAddresses() { inner->clearServerAddresses(); }
std::vector<TransferDecorator::Server> TransferDecorator::getServerAddresses() {
  return inner->getServerAddresses();
}
std::vector<std::string> TransferDecorator::getFiles() { return inner->getFiles(); }
void TransferDecorator::setFiles(const std::vector<std::string>& files) { inner->setFiles(files); }
void TransferDecorator::addFile(const std::string& path) { inner->addFile(path); }
void TransferDecorator::removeFile(const std::string& path) { inner->removeFile(path); }
std::string TransferDecorator::getServiceData() { return inner->getServiceData(); }
std::string TransferDecorator::getStorageConfig() { return inner->getStorageConfig(); }
void TransferDecorator::setServiceData(const std::string& data) { inner->setServiceData(data); }
void TransferDecorator::setStorageConfig(const std::string& config) {
  inner->setStorageConfig(config);
}
void TransferDecorator::setRestarts(int restarts) { inner->setRestarts(restarts); }
int TransferDecorator::getRestarts() { return inner->getRestarts(); }
void TransferDecorator::setBandwidthThrottle(uint64_t bitsPerSecond) {
  inner->setBandwidthThrottle(bitsPerSecond);
}
uint64_t TransferDecorator::getBandwidthThrottle() { return inner->getBandwidthThrottle(); }
void TransferDecorator::setBandwidthCeiling(uint64_t bitsPerSecond) {
  inner->setBandwidthCeiling(bitsPerSecond);
}
uint64_t TransferDecorator::getBandwidthCeiling() { return inner->getBandwidthCeiling(); }
void TransferDecorator::setBandwidthFloor(uint64_t bitsPerSecond) {
  inner->setBandwidthFloor(bitsPerSecond);
}
uint64_t TransferDecorator::getBandwidthFloor() { return inner->getBandwidthFloor(); }
int TransferDecorator::getLogLevel() { return inner->getLogLevel(); }
void TransferDecorator::setLogLevel(int level) { inner->setLogLevel(level); }
void TransferDecorator::setLogFileName(const std::string& baseName) {
  inner->setLogFileName(baseName);
}
std::string TransferDecorator::getLogFileName() { return inner->getLogFileName(); }
void TransferDecorator::setLogDirectory(const std::string& directory) {
  inner->setLogDirectory(directory);
}
std::string TransferDecorator::getLogDirectory() { return inner->getLogDirectory(); }
void TransferDecorator::setLogHandler(KavlLogger::Handler handler) {
  inner->setLogHandler(std::move(handler));
}
void TransferDecorator::setLogCallback(std::shared_ptr<ITransferLogListener> listener) {
  inner->setLogCallback(listener);
}
void TransferDecorator::setChannelLogHandler(KavlLogger::Handler handler) {
  inner->setChannelLogHandler(std::move(handler));
}
void TransferDecorator::setChannelLogCallback(std::shared_ptr<ITransferLogListener> listener) {
  inner->setChannelLogCallback(listener);
}
void TransferDecorator::setProperty(const std::string& name, const std::string& value) {
  inner->setProperty(name, value);
}
std::string TransferDecorator::getProperty(const std::string& name) {
  return inner->getProperty(name);
}
int TransferDecorator::getStatus() { return inner->getStatus(); }
TransferDecorator::TransferStats TransferDecorator::getStats() { return inner->getStats(); }
TransferDecorator::TransferStats TransferDecorator::getFileStatusList() {
  return inner->getFileStatusList();
}
void TransferDecorator::start() { inner->start(); }
bool TransferDecorator::cancel() { return inner->cancel(); }
void TransferDecorator::waitForCompletion() { inner->waitForCompletion(); }
void TransferDecorator::subscribeForTransferEvents(EventHandler handler) {
  inner->subscribeForTransferEvents(std::move(handler));
}
void TransferDecorator::subscribeForTransferEvents(ITransferNotificationListener* listener) {
  inner->subscribeForTransferEvents(listener);
}
void TransferDecorator::subscribeForTransferProgress(ProgressHandler handler) {
  inner->subscribeForTransferProgress(std::move(handler));
}
void TransferDecorator::subscribeForTransferProgress(ITransferNotificationListener* listener) {
  inner->subscribeForTransferProgress(listener);
}
void TransferDecorator::subscribeForTransferStateEvents(StateHandler handler) {
  inner->subscribeForTransferStateEvents(std::move(handler));
}
void TransferDecorator::subscribeForTransferStateEvents(ITransferNotificationListener* listener) {
  inner->subscribeForTransferStateEvents(listener);
}
void TransferDecorator::subscribeForTransferErrors(ErrorHandler handler) {
  inner->subscribeForTransferErrors(std::move(handler));
}
void TransferDecorator::subscribeForTransferErrors(ITransferNotificationListener* listener) {
  inner->subscribeForTransferErrors(listener);
}
void TransferDecorator::setStripTargetPrefix(const std::string& prefix) {
  inner->setStripTargetPrefix(prefix);
}
void TransferDecorator::setProbeLoadBalancer(bool probe) { inner->setProbeLoadBalancer(probe); }
bool TransferDecorator::isProbeLoadBalancer() { return inner->isProbeLoadBalancer(); }
bool TransferDecorator::isUseUdpPortRange() { return inner->isUseUdpPortRange(); }
void TransferDecorator::setUseUdpPortRange(bool use) { inner->setUseUdpPortRange(use); }
void TransferDecorator::setSubfolder(const std::string& subfolder) {
  inner->setSubfolder(subfolder);
}
void TransferDecorator::setTargetFileName(const std::string& name) {
  inner->setTargetFileName(name);
}
void TransferDecorator::setProxy(const std::string& host, const std::string& port) {
  inner->setProxy(host, port);
}
std::string TransferDecorator::getProxy() { return inner->getProxy(); }
void TransferDecorator::setServerSideEncryption(bool encrypt) {
  inner->setServerSideEncryption(encrypt);
}
bool TransferDecorator::isServerSideEncryption() { return inner->isServerSideEncryption(); }
void TransferDecorator::setFileCompareCallback(FileCompareCallback callback) {
  inner->setFileCompareCallback(std::move(callback));
}
void TransferDecorator::setFileFilterCallback(FileFilterCallback callback) {
  inner->setFileFilterCallback(std::move(callback));
}
bool TransferDecorator::isGenerateManifest() { return inner->isGenerateManifest(); }
std::string TransferDecorator::getTransferStatsUrl() { return inner->getTransferStatsUrl(); }
