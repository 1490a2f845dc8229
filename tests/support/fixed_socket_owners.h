#pragma once
// Socket owners as the test says: every connecting end belongs to `peer`
// (nothing: its user cannot be found) and every port has `holders`. Header
// only.

#include <optional>
#include <vector>

#include "platform/socket_owners.h"

namespace brevanto::test {

class FixedSocketOwners : public platform::SocketOwners {
 public:
  std::optional<uid_t> peer;
  std::vector<platform::PortHolder> holders;

  std::optional<uid_t> peerOwner(int) const override { return peer; }
  std::vector<platform::PortHolder> portHolders(std::uint16_t) const override { return holders; }
};

}  // namespace brevanto::test
