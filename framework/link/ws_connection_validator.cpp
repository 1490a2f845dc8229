/*
 * Answers whether an address is in a set filled by resolving a host name. The resolver's results
 * and the address asked about both pass through toIPv6, so the comparison works on one form. One
 * mutex guards the set, and loadLocalAddresses holds it while resolving, so a lookup that comes
 * meanwhile waits.
 */
#include "framework/link/ws_connection_validator.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>

namespace {

constexpr char kFallbackAddress[] = "127.0.0.1";

// The addresses of a host name, as text (IPv6 with its scope).
std::vector<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address again for datagram and raw
  // sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  // A name without addresses is no failure here: the empty list leaves the set as it was, without
  // the fallback address that a thrown error brings.
  if (status == EAI_NONAME || status == EAI_NODATA) return {};
  if (status != 0) throw std::runtime_error(gai_strerror(status));
  std::vector<std::string> texts;
  for (addrinfo* a = results; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      texts.emplace_back(text);
    }
  }
  freeaddrinfo(results);
  return texts;
}

}  // namespace

WSConnectionValidator::WSConnectionValidator() : logger_(logger::getLogger("WSConnectionValidator")) {}

void WSConnectionValidator::initialize() { loadLocalAddresses("localhost"); }

boost::asio::ip::address_v6 WSConnectionValidator::toIPv6(const std::string& text) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) throw boost::system::system_error(EINVAL, boost::system::generic_category());
  if (address.is_v6()) return address.to_v6();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4());
}

void WSConnectionValidator::loadLocalAddresses(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    for (const std::string& text : resolve(host)) {
      addresses_.insert(toIPv6(text));
      if (logger_->isEnabled(logger::TRACE)) logger_->trace("Added ", text, " to local host set");
    }
  } catch (const std::exception& e) {
    // Drops what earlier calls added as well, so that the fallback stands alone.
    addresses_.clear();
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("Only adding default address: ", kFallbackAddress,
                    ". Failed to initialize local IP address set with error: \"", e.what(), "\"");
    }
    addresses_.insert(toIPv6(kFallbackAddress));
  }
}

bool WSConnectionValidator::isLocalAddress(const std::string& address) {
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    empty = addresses_.empty();
  }
  // Called with the mutex released, because loadLocalAddresses takes it itself and std::mutex is
  // not recursive. Two threads may both get here; inserting an address twice changes nothing.
  if (empty) loadLocalAddresses("localhost");
  const auto v6 = toIPv6(address);
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.count(v6) != 0;
}
