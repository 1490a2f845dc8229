/*
 * Converts between the JSON text of the stored picks and the Document struct. readDocument()
 * rejects a wrong outer shape as a whole but merely drops single entries of a wrong type. text()
 * goes the other way and writes picks and set-up-by entries as objects only, so older plain-text
 * ones change form when a document is read and written again. Nothing here writes the file.
 */
#include "foundation/config/delivery_folders_file.h"

#include <json/value.h>
#include <openssl/sha.h>

#include <filesystem>

#include "foundation/fileops/file_reader.h"
#include "foundation/format/json_forms.h"

namespace delivery_folders_file {

namespace {

// A null value iterates like an empty list, so a missing "folders" yields no entries.
std::vector<std::string> texts(const Json::Value& list) {
  std::vector<std::string> out;
  for (const Json::Value& entry : list) {
    if (entry.isString()) out.push_back(entry.asString());
  }
  return out;
}

// The object is const, so looking up a missing key yields null and adds no member. Callers make
// sure first that it is a JSON object.
std::string textOf(const Json::Value& object, const char* key) {
  const Json::Value& member = object[key];
  return member.isString() ? member.asString() : std::string();
}

// The text "/a" becomes {"/a", ""}; an object keeps its folder, and its direction is left empty if
// missing or not text.
std::vector<Pick> picks(const Json::Value& list) {
  std::vector<Pick> out;
  for (const Json::Value& entry : list) {
    if (entry.isString()) {
      out.push_back({entry.asString(), {}});
    } else if (entry.isObject() && entry[kFolder].isString()) {
      out.push_back({entry[kFolder].asString(), textOf(entry, kDirection)});
    }
  }
  return out;
}

Json::Value listOf(const std::vector<std::string>& folders) {
  Json::Value list(Json::arrayValue);
  for (const std::string& folder : folders) list.append(folder);
  return list;
}

}  // namespace

fileops::FilePath besideWhitelist(const fileops::FilePath& whitelistFile) {
  return fileops::FilePath(
      (std::filesystem::path(whitelistFile.toString()).parent_path() / kFileName).string());
}

std::optional<Document> readDocument(const fileops::FilePath& file) {
  Document stored;
  if (!file.exists()) return stored;
  std::string text;
  Json::Value document;
  if (!FileReader(file).readAll(text, true) || !json_forms::read(text, document) ||
      !document.isObject()) {
    return std::nullopt;
  }
  const Json::Value& folders = document[kFolders];
  const Json::Value& subscriptions = document[kSubscriptions];
  // At least one of the two members must be there: {"folders": []} and {"subscriptions": {}} pass,
  // while {} is refused.
  if (!(folders.isArray() || (folders.isNull() && subscriptions.isObject())) ||
      !(subscriptions.isObject() || subscriptions.isNull())) {
    return std::nullopt;
  }
  stored.unbound = texts(folders);
  if (subscriptions.isObject()) {
    for (const std::string& id : subscriptions.getMemberNames()) {
      // An empty array keeps its id with no picks; a value that is not an array loses the id.
      if (subscriptions[id].isArray()) stored.bySubscription[id] = picks(subscriptions[id]);
    }
  }
  // What an earlier version never wrote, or anything but text, names no site.
  const Json::Value& setUpBy = document[kSetUpBy];
  if (setUpBy.isObject()) {
    for (const std::string& id : setUpBy.getMemberNames()) {
      const Json::Value& entry = setUpBy[id];
      if (entry.isString()) {
        stored.setUpBy[id] = {entry.asString(), {}};
      } else if (entry.isObject() && entry[kOrigin].isString()) {
        stored.setUpBy[id] = {entry[kOrigin].asString(), textOf(entry, kKey)};
      }
    }
  }
  return stored;
}

std::string text(const Document& stored) {
  Json::Value document(Json::objectValue);
  document[kFolders] = listOf(stored.unbound);
  Json::Value& subscriptions = document[kSubscriptions] = Json::Value(Json::objectValue);
  for (const auto& [id, picked] : stored.bySubscription) {
    // Made an array explicitly: with no picks to append it would otherwise stay null, and
    // readDocument() would drop the id.
    Json::Value& list = subscriptions[id] = Json::Value(Json::arrayValue);
    for (const Pick& pick : picked) {
      Json::Value entry(Json::objectValue);
      entry[kFolder] = pick.folder;
      // Leaving an empty direction out keeps the pick the same when read back.
      if (!pick.direction.empty()) entry[kDirection] = pick.direction;
      list.append(entry);
    }
  }
  if (!stored.setUpBy.empty()) {
    Json::Value& setUpBy = document[kSetUpBy] = Json::Value(Json::objectValue);
    for (const auto& [id, by] : stored.setUpBy) {
      Json::Value& entry = setUpBy[id] = Json::Value(Json::objectValue);
      entry[kOrigin] = by.origin;
      if (!by.key.empty()) entry[kKey] = by.key;
    }
  }
  return json_forms::styled(document);
}

// The NUL between id and token keeps "ab" with "c" apart from "a" with "bc". The result is 64
// lowercase hex digits.
std::string keyFingerprint(const std::string& id, const std::string& token) {
  // The id goes in too: one key given for two subscriptions leaves two
  // unlike fingerprints.
  const std::string input = std::string("brevanto set-up-by") + '\0' + id + '\0' + token;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    // High half first: the byte 0xA7 gives 'a' and then '7'.
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace delivery_folders_file
