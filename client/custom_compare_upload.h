#pragma once
// The upload every transfer client upload is: leaves the system files of the
// automatic exclusion list out of the upload's manifest.

#include <memory>
#include <string>

#include "foundation/config/exclusion_file_stat.h"
#include "foundation/logging/logger.h"
#include "transferlib/transfer.h"

class CustomCompareUpload : public Brevanto::Dvt::Upload {
 public:
  CustomCompareUpload();
  // Ends a run still going: the engine calls back into this object.
  ~CustomCompareUpload() override;

  // Called by the engine for every path while it builds the manifest; true
  // keeps the file.
  bool filterFile(const std::string& path);

  virtual std::shared_ptr<ExclusionFileStat> makeFileStat(const std::string& name);

 private:
  std::shared_ptr<logger::logger> logger_;
};
