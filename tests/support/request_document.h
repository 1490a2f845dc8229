#pragma once
// A "create_transfer" request as the transfer client's request handler hands
// it on: parsed once from its text, then only read.

#include <memory>
#include <string>

#include "requests/transfer_config_properties.h"

namespace brevanto::test {

inline std::shared_ptr<const TransferConfigProperties> requestOf(const std::string& text) {
  return std::make_shared<const TransferConfigProperties>(text);
}

}  // namespace brevanto::test
