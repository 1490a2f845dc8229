#pragma once
// The download every transfer client download is: asks, file by file, whether
// the engine may leave a file out. System files on the automatic exclusion
// list are never fetched; for an auto-delivery download, a file the
// subscription already delivered unchanged, or marked as deleted, is not
// fetched again. The answer is never "transfer" for a file the engine would
// skip.

#include <map>
#include <memory>
#include <string>

#include "foundation/config/exclusion_file_stat.h"
#include "foundation/logging/logger.h"
#include "transferlib/file_manifest_entry.h"
#include "transferlib/transfer.h"

class CustomCompareDownload : public Brevanto::Dvt::Download {
 public:
  using Exclusions = std::map<std::string, std::shared_ptr<Brevanto::Dvt::FileManifestEntry>>;

  // The engine's verdicts on a file.
  static constexpr unsigned kSkip = 1;
  static constexpr unsigned kTransfer = 2;

  explicit CustomCompareDownload(const Exclusions& exclusions);
  // Ends a run still going: the engine calls back into this object.
  ~CustomCompareDownload() override;

  // Called by the engine for every file of the download.
  unsigned compareFile(const Brevanto::Dvt::FileManifestEntry& entry, unsigned verdict);

  virtual std::shared_ptr<ExclusionFileStat> makeFileStat(const std::string& name);

 private:
  unsigned decide(const Brevanto::Dvt::FileManifestEntry& entry, unsigned verdict);
  void traceComparison(const Brevanto::Dvt::FileManifestEntry& entry,
                       const Brevanto::Dvt::FileManifestEntry& excluded);

  const Exclusions exclusions_;
  std::shared_ptr<logger::logger> logger_;
};
