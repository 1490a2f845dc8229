/*
 * Builds an auto-delivery request by laying fixed values over the parsed configuration text. The
 * constructor sets them after the base class is built; the transfer id and manifest are added
 * later through setters.
 */
#include "requests/auto_delivery_transfer_request.h"

AutoDeliveryTransferRequest::AutoDeliveryTransferRequest(const std::string& text)
    : TransferRequest(text), deliveryLogger_(logger::getLogger("AutoDeliveryTransferRequest")) {
  setRootValue("controls", "compare");
  setRootValue("transferType", "AutoDelivery");
  setConfigValue(std::string(kEnginePrefix) + "messaging_provider", "AutoDelivery");
  applyProgressThrottle();
  applyMtuSize();
}

void AutoDeliveryTransferRequest::applyProgressThrottle() { setRootValue("progressThrottle", "10"); }

void AutoDeliveryTransferRequest::setDvId(const std::string& id) {
  dvId_ = id;
  setRootValue("dvId", id);
}

void AutoDeliveryTransferRequest::setManifest(const std::string& path) {
  if (!path.empty()) setRootValue("manifest", path);
}

std::string AutoDeliveryTransferRequest::getFirstFileId() const {
  const Json::Value& files = getRoot().isObject() ? getRoot()["files"] : Json::Value::nullSingleton();
  // The checks run in this order so that the first element is touched only in a non-empty array,
  // and read as an object only when it is one.
  if (!files.isArray() || files.empty() || !files[0].isObject()) return "";
  return JsonValueHelper().getString(files[0], "fileId", "");
}
