#pragma once
// Turns the statistics record of a finished transfer into the JSON that
// BrevantoClient stores in the transfer's manifest and BrevantoUser reads back,
// and names transfer states and transport protocols for it. The names and keys
// are a format the two programs share through the manifest files; every value
// is a JSON string. A file's "name" that is no UTF-8 is also given byte for
// byte as "nameEscaped" (utf8_text::escape): a JSON writer turns such a name
// into another one.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transferlib/file_status_entry.h"
#include "transferlib/transfer_stats.h"

class StatisticsParser {
 public:
  StatisticsParser();
  virtual ~StatisticsParser() = default;

  // "IDLE" .. "COMPLETED" for the transfer states 0 to 12; any other number
  // as signed decimal text.
  std::string getStateName(std::int32_t state) const;
  // "UDP", "TCP" and "HTTP" (exactly) as the manifest names them; otherwise
  // the empty text.
  std::string getProtocolName(const std::string& protocol) const;

  // Every member of the statistics except "files".
  virtual std::shared_ptr<Json::Value> toJson(const Brevanto::Dvt::TransferStats& stats);
  // One object per file entry, in order; empty when there are none.
  virtual std::shared_ptr<Json::Value> filesToJson(const Brevanto::Dvt::TransferStats& stats);
  Json::Value fileToJson(const Brevanto::Dvt::FileStatusEntry& entry) const;

  // The statistics with "files" (null when there are none) as one line of
  // compact JSON, members in key order, followed by a line feed.
  std::string toJsonString(const Brevanto::Dvt::TransferStats& stats);

 private:
  std::vector<std::string> stateNames_;
};
