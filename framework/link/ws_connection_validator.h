#pragma once
// Decides whether a client address belongs to the local host: the addresses
// "localhost" resolves to (so both loopback addresses), and nothing else.
// Addresses are compared in IPv6 form (an IPv4 address as ::ffff:a.b.c.d),
// scope included.

#include <boost/asio/ip/address_v6.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logging/logger.h"

class WSConnectionValidator {
 public:
  WSConnectionValidator();

  // Fills the set for "localhost".
  void initialize();
  // Fills the set for a host name. Resolves without the address-configured
  // filter, which drops loopback addresses where loopback is the only
  // interface. On a resolver failure the set holds 127.0.0.1 alone.
  void loadLocalAddresses(const std::string& host);
  // Resolves again first while the set is empty. Throws
  // boost::system::system_error (EINVAL) for a text that is no address.
  bool isLocalAddress(const std::string& address);

  static boost::asio::ip::address_v6 toIPv6(const std::string& address);

 private:
  std::shared_ptr<logger::logger> logger_;
  std::mutex mutex_;
  std::set<boost::asio::ip::address_v6> addresses_;
};
