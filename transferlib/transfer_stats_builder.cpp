/*
 * Translates a run's figures and the machine's network details into the named JSON members of the
 * statistics document. The constructors do the work and fill values_; build() just hands out a
 * copy, so later changes to the stats or network info do not show up in a builder that already
 * exists.
 */
#include "transferlib/transfer_stats_builder.h"

#include <algorithm>
#include <cstdint>

#include "transferlib/transfer_library.h"

namespace Brevanto::Dvt {
namespace {

// These must equal CANCELED and COMPLETED in TransferState, because TransferStats carries the
// state as a plain number.
constexpr uint32_t kStateCanceled = 11;
constexpr uint32_t kStateCompleted = 12;

// The statistics service's own names for the transports.
std::string protocolName(const std::string& transport) {
  // The match is case-sensitive, and whatever is neither "TCP" nor "HTTP", an empty protocol
  // included, is reported as "yzqwan".
  if (transport == "TCP") return "yzqtcp";
  if (transport == "HTTP") return "http";
  return "yzqwan";
}

std::string statusName(uint32_t state) {
  // A run that has not ended also falls through to "FAILED", for example state 5 (TRANSFERRING).
  if (state == kStateCompleted) return "SUCCESS";
  if (state == kStateCanceled) return "CANCELLED";
  return "FAILED";
}

// The engine keeps file counts signed; an unset (negative) one is no count at
// all, not four billion files.
Json::Value count(int64_t value) { return Json::Value(Json::UInt64(std::max<int64_t>(value, 0))); }

}  // namespace

TransferStatsBuilder::~TransferStatsBuilder() = default;

std::map<std::string, Json::Value> TransferStatsBuilder::build() const { return values_; }

TransferStatsInfoBuilder::TransferStatsInfoBuilder(const TransferStats& stats) {
  values_["direction"] = stats.direction == 0 ? "UPLOAD" : "DOWNLOAD";
  values_["targetAgent"] = stats.connectedServer;
  values_["totalTransferredBytes"] = Json::UInt64(stats.totalTransferredBytes);
  values_["totalTime"] = Json::UInt64(stats.elapsedMs);
  values_["avgTransferSpeed"] = Json::UInt64(stats.averageRate);
  values_["protocol"] = protocolName(stats.protocol);
  values_["transferStatus"] = statusName(stats.state);
  values_["filesToTransfer"] = count(stats.filesToTransfer);
  values_["filesTransferred"] = count(stats.filesTransferred);
  values_["filesSkipped"] = count(stats.filesSkipped);
  values_["filesInError"] = count(stats.filesInError);
  values_["transferId"] = stats.transferId;
}

TransferNetworkInfoBuilder::TransferNetworkInfoBuilder(const NetworkConnectionInfo& info) {
  using I = NetworkConnectionInfo;
  const struct {
    const char* key;
    I::Index index;
  } texts[] = {{"hostIP", I::IpAddress}, {"macAddress", I::MacAddress}, {"hostName", I::HostName}};
  for (const auto& text : texts) {
    if (!info.get(text.index).empty()) values_[text.key] = info.get(text.index);
  }
  // Without an OS name the machine type and OS version are dropped too, and the user agent ends in
  // "(unknown)".
  const std::string platform =
      info.get(I::OsName).empty()
          ? std::string("unknown")
          : info.get(I::OsName) + " " + info.get(I::MachineType) + " " + info.get(I::OsVersion);
  values_["userAgent"] =
      "Transfer Library " + TransferLibrary::getVersion() + " (" + platform + ")";
}

}  // namespace Brevanto::Dvt
