#pragma once
// The folders the user picked for auto-delivery subscriptions on this machine,
// in a file beside the destination-folder whitelist ("AutoDeliveryFolders.json"):
//
//   {"subscriptions": {"<auto-delivery id>": [{"folder": "<folder>",
//                                              "direction": "UPLOAD"}, ...], ...},
//    "folders": ["<folder>", ...],
//    "set-up-by": {"<auto-delivery id>": {"origin": "<page origin>",
//                                         "key": "<key fingerprint>"}, ...}}
//
// A pick belongs to the one subscription and the one direction it was made
// and agreed for: a folder picked for a download is no folder to upload,
// nor the other way round. A pick of an earlier version is a text without
// its direction: nothing tells which direction it was agreed for, so it
// serves its subscription's downloads, as it did there (written as a
// download pick once one runs into it), and no upload until the user
// confirms the folder for uploads; BrevantoClient takes it for no
// download while it has no direction. "folders" holds the picks of
// versions before a pick named its subscription: kept as they are (an
// older version still reads its list), they let no subscription run until
// the user confirms the folder for it. The user program writes the file;
// BrevantoClient reads the download picks of the one subscription a
// download request names to accept it into its folder.
//
// "set-up-by" names the site of the page that gave a subscription's stored
// key, with the fingerprint of that key (keyFingerprint): a page of that
// site may end it without asking the user only while that key is the one
// stored. An entry of an earlier version (a text, no key) names no one.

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
inline constexpr char kFolder[] = "folder";
inline constexpr char kDirection[] = "direction";
inline constexpr char kOrigin[] = "origin";
inline constexpr char kKey[] = "key";

struct Pick {
  std::string folder;
  std::string direction;  // "UPLOAD" or "DOWNLOAD"; empty: an earlier version's pick
  bool operator==(const Pick&) const = default;
};

struct SetUpBy {
  std::string origin;
  std::string key;  // empty: an earlier version's entry
  bool operator==(const SetUpBy&) const = default;
};

struct Document {
  std::map<std::string, std::vector<Pick>> bySubscription;
  std::vector<std::string> unbound;  // "folders": no subscription named
  std::map<std::string, SetUpBy> setUpBy;
};

// The file beside `whitelistFile`.
fileops::FilePath besideWhitelist(const fileops::FilePath& whitelistFile);

// The entries as stored (anything not of their form left out); empty for a
// missing file, nothing when the file is there but cannot be read or is not
// of this form.
std::optional<Document> readDocument(const fileops::FilePath& file);

// The file's text for `document`.
std::string text(const Document& document);

// What "set-up-by" keeps of the key `token` of the subscription `id`: a
// digest that tells whether the key stored now is that one, and reveals
// nothing of it.
std::string keyFingerprint(const std::string& id, const std::string& token);

}  // namespace delivery_folders_file
