#pragma once
// One manifest file in memory: the statistics document BrevantoClient writes
// for a finished transfer, which the user program completes with what only it
// knows (the transfer's outside id, destination, manifest endpoint and token)
// and later posts to that endpoint. The object changes only the members it
// names below and keeps the rest of the document as it was read; its format
// is the portal's, so it stays as it is.
//
// An object is used by one thread at a time; objects for the same path are
// not coordinated (their users meet a file at different moments of its life).

#include <json/value.h>

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class ManifestObject {
 public:
  explicit ManifestObject(const fileops::FilePath& path);
  virtual ~ManifestObject() = default;

  // Reads the file: false when it is missing, empty or unreadable, or does
  // not hold a JSON object; the document then stays as it was.
  bool load();
  // Takes the text as the document when it is a JSON object (an empty one
  // included); otherwise logs it, secrets masked, and answers false.
  bool parse(const std::string& text);
  // Replaces the file with the document (toString), atomically and private
  // (mode 0600); false, logged, when it cannot be written.
  bool save();

  // The document as one line of compact JSON followed by "\n".
  virtual std::string toString() const;
  // "manifestEndpoint" is a non-empty JSON string.
  virtual bool hasManifestEndpoint() const;
  // "status" is the name of the completed state, "COMPLETED".
  virtual bool isCompleted() const;

  Json::Value getManifest() const { return manifest_; }
  fileops::FilePath getPath() const { return path_; }

  // The member when it is a JSON string, else the empty text.
  std::string getManifestEndpoint() const;
  std::string getManifestToken() const;

  void setManifestEndpoint(const std::string& endpoint);
  void setManifestToken(const std::string& token);
  void setTransferId(const std::string& id);
  void setDestinationFolder(const std::string& folder);

 protected:
  // The whole file; empty when it cannot be read.
  virtual std::string readFile(const fileops::FilePath& path);

 private:
  std::string stringMember(const char* key) const;

  Json::Value manifest_;
  std::shared_ptr<logger::logger> logger_;
  fileops::FilePath path_;
};
