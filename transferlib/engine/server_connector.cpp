/*
 * Chooses how a transfer reaches its server and walks the end-points until one connects. create()
 * and createAddresses() test the same property, so both need the same table for the connector and
 * its end-points to match. Callers set the addresses, call connect(), and after a failed transfer
 * call next() before connecting again. The serial connector's position is the pair of transport
 * and cursor, which connect() and next() both move.
 */
#include "transferlib/engine/server_connector.h"

#include <stdexcept>
#include <utility>

#include "engine/runtime/prop_table.h"

namespace Brevanto::Dvt {
namespace {

const char kServersProperty[] = PROP_ENGINE_PREFIX "servers";
const char kUrlListProperty[] = PROP_ENGINE_PREFIX "url_list";
const char kCaCertificateProperty[] = PROP_ENGINE_PREFIX "ca_certificate";

}  // namespace

ServerConnector::~ServerConnector() = default;

std::shared_ptr<ServerConnector> ServerConnector::create(const TransferVariableTable& table) {
  if (table.has(kServersProperty)) return std::make_shared<SerialServerConnectorImpl>();
  return std::make_shared<ParallelServerConnectorImpl>();
}

std::vector<ServerConnector::Address> ServerConnector::createAddresses(
    const TransferVariableTable& table) {
  if (table.has(kServersProperty)) return createSerialAddresses(table);
  return createParallelAddress(table);
}

std::vector<ServerConnector::Address> ServerConnector::createSerialAddresses(
    const TransferVariableTable& table) {
  std::vector<Address> addresses;
  for (const Server& server : parseServers(table.get(kServersProperty)))
    addresses.push_back(std::make_shared<SerialServerConnectionAddressImpl>(server));
  return addresses;
}

std::vector<ServerConnector::Address> ServerConnector::createParallelAddress(
    const TransferVariableTable& table) {
  auto address = std::make_shared<ParallelServerConnectionAddressImpl>();
  address->setCaCertificate(table.get(kCaCertificateProperty));
  address->setUrlList(table.get(kUrlListProperty));
  return {address};
}

void ServerConnector::setAddresses(const std::vector<Address>& addresses) {
  addresses_ = addresses;
  cursor_ = 0;
}

void ServerConnector::setLogger(std::shared_ptr<KavlLogger> logger) { logger_ = std::move(logger); }

void ServerConnector::log(const std::string& line) const {
  if (logger_) logger_->log(line);
}

int ServerConnector::connectUrl(ITransferEngine& engine, const std::string& urlList) const {
  log("Connecting to URL: " + urlList);
  const int result = engine.connect(urlList);
  log("Connection to URL: " + urlList + (result != 0 ? " FAILED" : " SUCCEEDED"));
  return result;
}

// The cursors stay on the pair that connected, so next() after a failed
// transfer goes on from there.
int SerialServerConnectorImpl::connect(ITransferEngine& engine) {
  if (addresses_.empty())
    throw std::runtime_error("Expecting at least 1 connection end-point, received: 0");
  if (transportsExhausted()) return 1;
  int result = 1;
  for (;;) {
    for (; cursor_ < addresses_.size(); ++cursor_) {
      const IServerConnectionAddress& address = *addresses_[cursor_];
      // Set before the URL is looked up, so a server without a URL for this transport also sets
      // it; the next server's certificate replaces it before any connection is made.
      engine.setCaCertificate(address.getCaCertificate());
      const std::string url = address.getUrl(transport_);
      if (url.empty()) continue;
      result = connectUrl(engine, url);
      if (result == 0) return 0;
    }
    nextTransport();
    // This is the result of the last URL tried, or the initial 1 when every URL was empty.
    if (transportsExhausted()) return result;
  }
}

// Steps past the pair that just failed, then lets findNextUrl() settle on the next pair with a
// URL. With two servers and a failure at udp, cursor 1, the cursor becomes 2, the search wraps to
// tcp, cursor 0, and returns true if that server has a tcp URL.
bool SerialServerConnectorImpl::next() {
  if (cursor_ >= addresses_.size()) {
    if (transportsExhausted()) return false;
    nextTransport();
  } else {
    ++cursor_;
  }
  return findNextUrl();
}

void SerialServerConnectorImpl::nextTransport() {
  ++transport_;
  cursor_ = 0;
}

bool SerialServerConnectorImpl::findNextUrl() {
  while (!transportsExhausted()) {
    for (; cursor_ < addresses_.size(); ++cursor_)
      if (!addresses_[cursor_]->getUrl(transport_).empty()) return true;
    nextTransport();
  }
  return false;
}

int ParallelServerConnectorImpl::connect(ITransferEngine& engine) {
  // The URL list is one end-point however many URLs it holds, so any other count means the
  // addresses came from the wrong factory method.
  if (addresses_.size() != 1)
    throw std::runtime_error("Expecting 1 connection end-point, received: " +
                             std::to_string(addresses_.size()));
  const IServerConnectionAddress& address = *addresses_.front();
  engine.setCaCertificate(address.getCaCertificate());
  return connectUrl(engine, address.getUrlList());
}

}  // namespace Brevanto::Dvt
