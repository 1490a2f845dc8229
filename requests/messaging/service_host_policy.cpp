/*
 * Splits the page's host text at its first colon, checks the form of port and host, then TLS, then
 * the domain list. check returns at the first matching domain and throws on any failure before
 * that or when none matches.
 */
#include "requests/messaging/service_host_policy.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace messaging {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void service_host_policy::check(const std::string& serviceurl, bool usessl) const {
  if (serviceurl.empty()) throw std::invalid_argument("Messaging service host missing");
  const auto colon = serviceurl.find(':');
  const std::string host = lower(serviceurl.substr(0, colon));
  if (colon != std::string::npos) {
    const std::string port = serviceurl.substr(colon + 1);
    // Length and digits are tested before std::stoul, so it cannot throw or overflow; 65535
    // passes, 65536 does not.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoul(port) > 65535) {
      throw std::invalid_argument("Messaging service host not usable: " + serviceurl);
    }
  }
  const bool hostChars =
      !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.';
      });
  if (!hostChars) throw std::invalid_argument("Messaging service host not usable: " + serviceurl);
  // The loopback address is excused from TLS only; it must still be in the domain list.
  if (!usessl && host != "127.0.0.1") {
    throw std::invalid_argument("Messaging service must use TLS: " + serviceurl);
  }
  for (const auto& domain : domains) {
    const std::string d = lower(domain);
    if (d.empty()) continue;
    // The added dot keeps the match on a label boundary: for "example.com", "a.example.com" passes
    // and "myexample.com" does not.
    if (host == d || endsWith(host, "." + d)) return;
  }
  throw std::invalid_argument("Messaging service host not allowed: " + host);
}

}  // namespace messaging
