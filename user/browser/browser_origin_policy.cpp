/*
 * Decides on an origin by comparing text in lower case: first against the listed origins as a
 * whole, then, for https only, by taking off the port and matching the host with the domain.
 */
#include "user/browser/browser_origin_policy.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

}  // namespace

BrowserOriginPolicy::BrowserOriginPolicy(std::string domain, std::vector<std::string> extra)
    : domain_(lower(std::move(domain))) {
  for (std::string& origin : extra) {
    if (!origin.empty()) extra_.push_back(lower(std::move(origin)));
  }
}

bool BrowserOriginPolicy::allows(const std::string& origin) const {
  const std::string text = lower(origin);
  if (text.empty()) return false;
  if (std::find(extra_.begin(), extra_.end(), text) != extra_.end()) return true;
  static const std::string kScheme = "https://";
  if (domain_.empty() || text.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string host = text.substr(kScheme.size());
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
      return false;
    host.resize(colon);
  }
  // Refuses characters such as "/" and "@", so a path or user part cannot pose as a host.
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostChar)) return false;
  if (host == domain_) return true;
  // The dot makes the match end at a label boundary. With "rest-server", "a.rest-server" passes,
  // but "myrest-server" does not, nor does ".rest-server", whose 12 characters are not more than
  // 11 + 1.
  return host.size() > domain_.size() + 1 &&
         host.compare(host.size() - domain_.size() - 1, std::string::npos, "." + domain_) == 0;
}
