#pragma once
// The remote commands the programs send each other over the local link, each
// name spelled here once, with the payload it carries. The answer's status is
// the link's own (framework/link/command_status.h); an answer's payload is the
// request's, unless the table says otherwise.
//
// clang-format off
//   name                   from -> to              payload
//   "create_transfer"      user -> client          the transfer request (TransferConfigProperties);
//                                                  the answer: the request with "transferId",
//                                                  or with "refusal" when refused
//   "start_transfer"       user -> client          the create answer's payload ("transferId")
//   "cancel_transfer"      user -> client          TransferRef
//   "query_transfer"       user -> client          TransferRef; "ok" while the client holds it
//   "set_bandwidth"        user -> client          BandwidthChange
//   "network_changed"      user -> client          none
//   "shutdown"             user -> client          none; refused while transfers run
//   "maintenance_shutdown" watchdog -> client,     none
//                          client -> user
// clang-format on

#include <json/value.h>

#include <optional>
#include <string>

#include "foundation/format/bandwidth.h"

namespace link_commands {

inline constexpr char kCreateTransfer[] = "create_transfer";
inline constexpr char kStartTransfer[] = "start_transfer";
inline constexpr char kCancelTransfer[] = "cancel_transfer";
inline constexpr char kQueryTransfer[] = "query_transfer";
inline constexpr char kSetBandwidth[] = "set_bandwidth";
inline constexpr char kNetworkChanged[] = "network_changed";
inline constexpr char kShutdown[] = "shutdown";
inline constexpr char kMaintenanceShutdown[] = "maintenance_shutdown";

}  // namespace link_commands

// The payload naming one transfer: {"transferId": <id>}.
struct TransferRef {
  std::string transferId;

  // The one-line JSON text that travels.
  std::string toText() const;
  // The id of a payload; empty when it names none (not an object, or the
  // member is no text).
  static TransferRef read(const Json::Value& payload);
};

// The payload of "set_bandwidth": {"transferId": <id>, "bandwidth": <bits per
// second>}, the bandwidth as decimal digits or a whole non-negative number,
// as a page gives it in "setbandwidth".
struct BandwidthChange {
  std::string transferId;
  // None when the payload names no valid bandwidth: reading it as 0 would
  // lift the throttle the user meant to set.
  std::optional<Bandwidth> bandwidth;

  static BandwidthChange read(const Json::Value& payload);
  // A "bandwidth" member's value: decimal digits or a whole number of 0 or
  // more; none for anything else.
  static std::optional<Bandwidth> readBandwidth(const Json::Value& value);
};
