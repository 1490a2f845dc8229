#pragma once

#include <json/value.h>

#include <map>
#include <string>

#include "transferlib/network_info_provider.h"
#include "transferlib/transfer_stats.h"

namespace Brevanto::Dvt {

// Members of the statistics document, worked out once from what the builder
// was given.
class TransferStatsBuilder {
 public:
  virtual ~TransferStatsBuilder();
  virtual std::map<std::string, Json::Value> build() const;

 protected:
  std::map<std::string, Json::Value> values_;
};

// What the run did: direction, server, bytes, time, rate, protocol, outcome
// and file counts.
class TransferStatsInfoBuilder : public TransferStatsBuilder {
 public:
  explicit TransferStatsInfoBuilder(const TransferStats& stats);
};

// Where it ran: address, hardware address and host name (each left out when
// unknown) and the user agent, which is always there.
class TransferNetworkInfoBuilder : public TransferStatsBuilder {
 public:
  explicit TransferNetworkInfoBuilder(const NetworkConnectionInfo& info);
};

}  // namespace Brevanto::Dvt
