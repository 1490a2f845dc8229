#pragma once
// What BrevantoUser asks BrevantoClient to run: the payload of the remote
// command "create_transfer". Adds to the properties the settings every request
// takes from the local configuration; its two kinds, ApiTransferRequest and
// AutoDeliveryTransferRequest, fix the rest. Not built on its own. The kinds
// read the configuration registered as IJsonConfig while they are built.

#include <memory>
#include <string>

#include "requests/transfer_config_properties.h"

class TransferRequest : public TransferConfigProperties {
 public:
  ~TransferRequest() override = default;

  // Seconds between progress reports, as root "progressThrottle"; each kind
  // has its own.
  virtual void applyProgressThrottle() {}
  // The configured "udp-ip-mtu-size", when it is not 0, as the engine's
  // "udp.ip_mtu_size".
  virtual void applyMtuSize();

 protected:
  explicit TransferRequest(const std::string& text);
  explicit TransferRequest(ParsedRequest parsed);

  std::shared_ptr<logger::logger> requestLogger_;
};
