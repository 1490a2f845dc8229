#pragma once
// Which web pages may open the browser listener: the "Origin" of the
// WebSocket upgrade must be an https origin of the portal domain or below
// it, or one of the origins the configuration lists. Anything else (no
// Origin, another scheme or site, a malformed value) is refused.

#include <string>
#include <vector>

class BrowserOriginPolicy {
 public:
  // `domain`: the portal domain ("rest-server"); `extra`: whole origins
  // ("scheme://host[:port]") allowed besides it.
  BrowserOriginPolicy(std::string domain, std::vector<std::string> extra);

  bool allows(const std::string& origin) const;

 private:
  std::string domain_;
  std::vector<std::string> extra_;
};
