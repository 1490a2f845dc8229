#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace Brevanto::Dvt {

// The statistics document of one run, as it is posted: one JSON object whose
// members the builders supply, minus the members the configuration leaves out.
class TransferStatsGenerator {
 public:
  virtual ~TransferStatsGenerator();

  // Replaces members of the same name.
  void addValues(const std::map<std::string, Json::Value>& values);
  void setValue(const std::string& key, const std::string& value);
  // Null when absent.
  Json::Value getValue(const std::string& key) const;
  void setExcludedKeys(const std::vector<std::string>& keys);

  // Drops the excluded members for good, then writes the document on one
  // line, members in byte order of their names, ending in one newline.
  std::string toJson();

 private:
  Json::Value document_;
  std::vector<std::string> excludedKeys_;
};

}  // namespace Brevanto::Dvt
