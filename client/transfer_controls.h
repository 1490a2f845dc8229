#pragma once
// The request-level controls of a "create_transfer" request: whether a
// download compares against an auto-delivery exclusion list (and its
// entries), and how often progress is reported. Read once at construction;
// never throws, every failure is logged and leaves what was read so far.
//
// The exclusion list is a file auto-delivery keeps in the product's exclusion
// folder; a request naming any other file (or a link) gets no list, so a
// request cannot make the client read, or log, files of its choosing.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "requests/transfer_config_properties.h"
#include "transferlib/file_manifest_entry.h"

class TransferControls {
 public:
  using Exclusions = std::map<std::string, std::shared_ptr<Brevanto::Dvt::FileManifestEntry>>;

  // The exclusion folder of this user's environment.
  explicit TransferControls(const TransferConfigProperties& request);
  TransferControls(const TransferConfigProperties& request,
                   const fileops::FilePath& exclusionFolder);
  virtual ~TransferControls() = default;

  bool isCompare() const { return controlType_ == "compare"; }
  Exclusions getExclusions() const { return exclusions_; }
  uint16_t getProgressThrottle() const { return progressThrottle_; }

  // The file's text, or empty when it is missing, unreadable, outside the
  // exclusion folder, or neither a JSON array nor null.
  virtual std::string readExclusionFile(const std::string& path);
  virtual void loadExclusionList(const std::string& path);

 private:
  void read(const Json::Value& root);
  bool isInExclusionFolder(const std::string& path) const;
  // Nothing lies at `path`, which names a file of the exclusion folder
  // (whether that folder is there or not).
  bool isListNotMadeYet(const std::string& path) const;
  std::shared_ptr<Brevanto::Dvt::FileManifestEntry> makeExclusionEntry(const Json::Value& element);
  // The entry's file name, byte for byte.
  static std::string exclusionName(const Json::Value& element);

  std::string controlType_;
  std::string manifestPath_;
  Exclusions exclusions_;
  uint16_t progressThrottle_ = 3;
  fileops::FilePath exclusionFolder_;
  std::shared_ptr<logger::logger> logger_;
};
