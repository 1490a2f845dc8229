#pragma once
// The folders the user picked for auto-delivery subscriptions on this machine,
// in a file beside the destination-folder whitelist ("AutoDeliveryFolders.json",
// {"folders": [...]}). The user program writes it; BrevantoClient reads it to
// accept a subscription's download into its folder.

#include <optional>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"

namespace delivery_folders_file {

inline constexpr char kFileName[] = "AutoDeliveryFolders.json";
inline constexpr char kFolders[] = "folders";

// The file beside `whitelistFile`.
fileops::FilePath besideWhitelist(const fileops::FilePath& whitelistFile);

// The entries as stored (strings only); empty for a missing file, nothing when
// the file is there but cannot be read or is not of this form.
std::optional<std::vector<std::string>> read(const fileops::FilePath& file);

}  // namespace delivery_folders_file
