/*
 * Decides by text comparison alone whether a URL is https and names the portal domain or a
 * subdomain of it. isAllowed lowers both inputs, takes the authority between the scheme and the
 * first "/", "?" or "#", strips a valid port and compares the rest with the domain. No state is
 * kept and no name is resolved.
 */
#include "net/httpclient/outbound_endpoint.h"

#include <algorithm>
#include <cctype>

namespace outbound_endpoint {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isHostName(const std::string& host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

bool isPort(const std::string& port) {
  // The length test comes first, so std::stoul sees five digits at most and cannot overflow; "0"
  // and "65536" are refused.
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; }) &&
         std::stoul(port) != 0 && std::stoul(port) <= 65535;
}

}  // namespace

bool isAllowed(const std::string& url, const std::string& portalDomain) {
  static const std::string kScheme = "https://";
  const std::string text = lowered(url);
  const std::string domain = lowered(portalDomain);
  // An empty domain fails isHostName, so without one every URL is refused.
  if (text.compare(0, kScheme.size(), kScheme) != 0 || !isHostName(domain)) return false;
  const std::size_t end = text.find_first_of("/?#", kScheme.size());
  std::string authority = text.substr(
      kScheme.size(), end == std::string::npos ? std::string::npos : end - kScheme.size());
  const std::size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    if (!isPort(authority.substr(colon + 1))) return false;
    authority.resize(colon);
  }
  // Anything but letters, digits, "-" and "." (a user part, "\", "%", "[")
  // is refused rather than interpreted.
  if (!isHostName(authority)) return false;
  // A longer host needs a dot before the domain: for "portal.example", "api.portal.example" passes
  // and "myportal.example" does not.
  return authority == domain ||
         (authority.size() > domain.size() + 1 &&
          authority.compare(authority.size() - domain.size(), domain.size(), domain) == 0 &&
          authority[authority.size() - domain.size() - 1] == '.');
}

}  // namespace outbound_endpoint
