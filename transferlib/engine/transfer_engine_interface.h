#pragma once

#include <string>

namespace Brevanto::Dvt {

// What the server connectors need of the engine adapter: connect a control
// channel to one of the URLs of a list, trusting the given CA certificate.
class ITransferEngine {
 public:
  virtual ~ITransferEngine() = default;
  // The engine's result: 0 once a control channel is connected. An empty
  // list keeps the previous one.
  virtual int connect(const std::string& urlList) = 0;
  // An empty certificate keeps the previous one.
  virtual void setCaCertificate(const std::string& pem) = 0;
};

}  // namespace Brevanto::Dvt
