/*
 * Hands the text or parsed document to the base class and, when applyMtuSize is called, copies the
 * configured MTU size into the engine properties.
 */
#include "requests/transfer_request.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"

TransferRequest::TransferRequest(const std::string& text)
    : TransferConfigProperties(text), requestLogger_(logger::getLogger("TransferRequest")) {}

TransferRequest::TransferRequest(ParsedRequest parsed)
    : TransferConfigProperties(parsed), requestLogger_(logger::getLogger("TransferRequest")) {}

void TransferRequest::applyMtuSize() {
  const std::uint16_t mtu = ioc::Container::get<IJsonConfig>()->getUdpIpMtuSize();
  // A configured 1400 is stored as the text "1400".
  if (mtu != 0) setConfigValue(std::string(kEnginePrefix) + "udp.ip_mtu_size", std::to_string(mtu));
}
