#pragma once
// The auto-delivery picks file ("AutoDeliveryFolders.json") as the version
// before this one wrote it: a subscription's picks are bare folder names,
// with no word of the direction they were picked for.

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/format/json_forms.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

// Adds `folder` to the picks of subscription `id` in `file` as that version
// kept them; what the file holds already stays.
inline void addEarlierPick(const std::filesystem::path& file, const std::string& id,
                           const std::string& folder) {
  Json::Value document(Json::objectValue);
  if (std::filesystem::exists(file)) {
    ASSERT_TRUE(json_forms::read(TempDir::read(file), document)) << file;
  }
  if (!document.isMember("folders")) document["folders"] = Json::Value(Json::arrayValue);
  document["subscriptions"][id].append(folder);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << document.toStyledString();
}

}  // namespace brevanto::test
