/*
 * Keeps listed system files out of an upload: the engine asks filterFile() about each path through
 * the callback set in the constructor. The destructor ends a running upload first, because that
 * callback uses this object.
 */
#include "client/custom_compare_upload.h"

#include <exception>

#include "transferlib/transfer_state_event.h"

CustomCompareUpload::CustomCompareUpload() : logger_(logger::getLogger("CustomCompareUpload")) {
  setFileFilterCallback([this](const std::string& path) { return filterFile(path); });
}

CustomCompareUpload::~CustomCompareUpload() {
  const int state = getStatus();
  // Depends on the order of the state values; waiting here keeps logger_ alive until the last
  // callback is over.
  if (state >= Brevanto::Dvt::STARTED && state <= Brevanto::Dvt::CANCELING) cancel();
  waitForCompletion();
}

std::shared_ptr<ExclusionFileStat> CustomCompareUpload::makeFileStat(const std::string& name) {
  return std::make_shared<ExclusionFileStat>(fileops::FilePath(name));
}

bool CustomCompareUpload::filterFile(const std::string& path) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("got compare event for file: ", path);
  bool excluded = false;
  try {
    excluded = makeFileStat(path)->isExcluded();
  } catch (const std::exception& e) {
    // Runs on the engine's thread: nothing may escape. Without the list the
    // file is sent, which loses nothing.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot check exclusion of ", path, ": ", e.what());
  }
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("should transfer ", path, ": ", excluded ? " no" : " yes");
  }
  // Inverted because the engine takes true as keep.
  return !excluded;
}
