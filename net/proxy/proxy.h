#pragma once
// Proxy::Proxy: the proxy the system settings give for a target: its kind,
// host, port and URL ("http://host:port" once handed out). A value type; the
// proxy service hands out copies.
//
// Host and URL are kept as wide texts; the narrow getters keep the low 8 bits
// of each character, so ASCII passes unchanged.

#include <cstdint>
#include <string>

namespace Proxy {

class Proxy {
 public:
  // clang-format off
  enum Type : std::int32_t {
    unknown     = 0,  // a kind this client cannot use (SOCKS, FTP)
    auto_detect = 1,
    auto_config = 2,  // from a proxy auto-configuration (PAC) file
    manual      = 3,
    no_proxy    = 4,
  };
  // clang-format on

  // Port 0, empty host and URL, type 0, protocol "http".
  Proxy();

  std::int32_t getPort() const { return port_; }
  void setPort(std::int32_t port) { port_ = port; }
  std::int32_t getType() const { return type_; }
  void setType(std::int32_t type) { type_ = type; }
  // "auto-detect", "auto-config", "manual", "no proxy" or "unknown".
  std::string getTypeName() const;
  std::string getHost() const;
  const std::wstring& getHostW() const { return host_; }
  void setHost(const std::wstring& host) { host_ = host; }
  std::string getUrl() const;
  void setUrl(const std::wstring& url) { url_ = url; }
  const std::string& getProtocol() const { return protocol_; }
  // Puts "<protocol>://" before a URL that does not begin with it.
  void normalizeUrl();

  // UTF-8 text as a wide text; an invalid sequence becomes U+FFFD.
  static std::wstring fromUtf8(const std::string& text);

 private:
  std::int32_t port_ = 0;
  std::wstring host_;
  std::int32_t type_ = unknown;
  std::wstring url_;
  std::string protocol_ = "http";
};

}  // namespace Proxy
