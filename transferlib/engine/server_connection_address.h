#pragma once

#include <string>

#include "transferlib/server.h"
#include "transferlib/server_certificate.h"

namespace Brevanto::Dvt {

// One end-point a server connector can hand the engine: either one server,
// asked for its URLs transport by transport, or a ready engine URL list.
class IServerConnectionAddress {
 public:
  virtual ~IServerConnectionAddress() = default;
  // This end-point's URLs for one transport; empty when it has none.
  virtual std::string getUrl(int32_t type) const = 0;
  // The whole URL list; empty for a single server.
  virtual std::string getUrlList() const = 0;
  virtual std::string getCaCertificate() const = 0;
};

// A server of the servers JSON, tried by the serial connector.
class SerialServerConnectionAddressImpl : public IServerConnectionAddress, public Server {
 public:
  explicit SerialServerConnectionAddressImpl(const Server& server) : Server(server) {}

  std::string getUrl(int32_t type) const override { return buildUrlList(type); }
  std::string getUrlList() const override { return {}; }
  // Normalised, ready for the engine.
  std::string getCaCertificate() const override { return normalizeCertificate(getCaCert()); }
};

// The url_list property and its CA certificate, handed over as they are.
class ParallelServerConnectionAddressImpl : public IServerConnectionAddress {
 public:
  std::string getUrl(int32_t) const override { return {}; }
  std::string getUrlList() const override { return urlList_; }
  std::string getCaCertificate() const override { return caCertificate_; }

  void setUrlList(const std::string& urlList) { urlList_ = urlList; }
  void setCaCertificate(const std::string& pem) { caCertificate_ = pem; }

 private:
  std::string urlList_;
  std::string caCertificate_;
};

}  // namespace Brevanto::Dvt
