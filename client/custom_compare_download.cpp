/*
 * Answers the engine's question about each file of a download. The callback set in the constructor
 * leads to compareFile(), which guards decide() against exceptions; decide() weighs the automatic
 * exclusion list, then the record of earlier deliveries. The callback runs on the engine's thread,
 * so the object must not go before the run has ended.
 */
#include "client/custom_compare_download.h"

#include <exception>

#include "transferlib/transfer_state_event.h"
#include <string>

using Brevanto::Dvt::FileManifestEntry;

CustomCompareDownload::CustomCompareDownload(const Exclusions& exclusions)
    : exclusions_(exclusions), logger_(logger::getLogger("CustomCompareDownload")) {
  setFileCompareCallback([this](const FileManifestEntry& entry, unsigned verdict) {
    return compareFile(entry, verdict);
  });
}

CustomCompareDownload::~CustomCompareDownload() {
  // The range check relies on the order of the state values and takes in those between the two.
  // The wait has to happen here, while the members the callback uses still exist.
  const int state = getStatus();
  if (state >= Brevanto::Dvt::STARTED && state <= Brevanto::Dvt::CANCELING) cancel();
  waitForCompletion();
}

std::shared_ptr<ExclusionFileStat> CustomCompareDownload::makeFileStat(const std::string& name) {
  return std::make_shared<ExclusionFileStat>(fileops::FilePath(name));
}

unsigned CustomCompareDownload::compareFile(const FileManifestEntry& entry, unsigned verdict) {
  const std::string name = entry.getName();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("got compare event for file: ", name);
  // Starts as the engine's verdict, so that is the answer if decide() throws.
  unsigned result = verdict;
  try {
    result = decide(entry, verdict);
  } catch (const std::exception& e) {
    // Runs on the engine's thread: nothing may escape; the engine's own
    // verdict stands.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot compare file ", name, ": ", e.what());
  }
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("set file disposition for file: ", name, " to ", result);
  }
  return result;
}

unsigned CustomCompareDownload::decide(const FileManifestEntry& entry, unsigned verdict) {
  const std::string name = entry.getName();
  const auto found = exclusions_.find(name);
  // The exclusion list comes first: a listed system file is skipped whatever its delivery record
  // says.
  if (makeFileStat(name)->isExcluded()) return kSkip;
  // A name recorded with a null entry is treated like one without a record.
  if (found == exclusions_.end() || !found->second) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("no exclusion entry found for file: ", name);
    return verdict;
  }
  const FileManifestEntry& excluded = *found->second;
  traceComparison(entry, excluded);
  const std::string status = excluded.getStatus();
  if (status == "WAITING_TO_DELETE" || status == "DELETED") return kSkip;
  // Delivered before: fetched again only when the file changed.
  if (status == "SUCCESS" || status == "SKIPPED") return entry == excluded ? kSkip : verdict;
  // Other statuses leave the decision to the engine, so a verdict of 1 stays 1 and is never raised
  // to 2.
  return verdict;
}

void CustomCompareDownload::traceComparison(const FileManifestEntry& entry,
                                            const FileManifestEntry& excluded) {
  if (!logger_->isEnabled(logger::TRACE)) return;
  logger_->trace("kavl file entry vs exclusion entry info: ");
  logger_->trace("\t names: ", entry.getName(), " | ", excluded.getName());
  logger_->trace("\t size: ", entry.getSize(), " | ", excluded.getSize());
  logger_->trace("\t type: ", entry.getType(), " | ", excluded.getType());
  logger_->trace("\t status: ", entry.getStatus(), " | ", excluded.getStatus());
  logger_->trace("\t time: ", entry.getModificationTime(), " | ", excluded.getModificationTime());
}
