#pragma once
// The folders the user picked for auto-delivery subscriptions on this machine,
// in a file beside the destination-folder whitelist ("AutoDeliveryFolders.json"):
//
//   {"subscriptions": {"<auto-delivery id>": ["<folder>", ...], ...},
//    "folders": ["<folder>", ...],
//    "set-up-by": {"<auto-delivery id>": "<page origin>", ...}}
//
// A pick belongs to the one subscription it was made for. "folders" holds
// the picks of earlier versions, made before a pick named its subscription:
// kept as they are (an older version still reads its list), they let no
// subscription run until the user confirms the folder for it. The user
// program writes the file; BrevantoClient reads the picks of the one
// subscription a download request names to accept it into its folder.
// "set-up-by" names the site of the page that gave a subscription's stored
// key: a page of that site may end it without asking the user.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"

namespace delivery_folders_file {

inline constexpr char kFileName[] = "AutoDeliveryFolders.json";
inline constexpr char kFolders[] = "folders";
inline constexpr char kSubscriptions[] = "subscriptions";
inline constexpr char kSetUpBy[] = "set-up-by";

struct Document {
  std::map<std::string, std::vector<std::string>> bySubscription;
  std::vector<std::string> unbound;  // "folders": no subscription named
  std::map<std::string, std::string> setUpBy;  // id -> page origin
};

// The file beside `whitelistFile`.
fileops::FilePath besideWhitelist(const fileops::FilePath& whitelistFile);

// The entries as stored (strings only); empty for a missing file, nothing when
// the file is there but cannot be read or is not of this form.
std::optional<Document> readDocument(const fileops::FilePath& file);

}  // namespace delivery_folders_file
