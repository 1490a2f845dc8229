#include "foundation/logfiles/clear_log_service.h"

#include <utility>

#include "foundation/fileops/file_writer.h"
#include "foundation/logfiles/log_delegate.h"
#include "foundation/module/process_names.h"

ClearLogService::ClearLogService(fileops::FilePath logFolder, std::function<void()> terminateAll)
    : logFolder_(std::move(logFolder)),
      terminateAll_(std::move(terminateAll)),
      logger_(logger::getLogger("ClearLogService")) {}

void ClearLogService::createFlagFiles() {
  std::vector<fileops::FilePath> flagFiles;
  for (const char* name : {process_names::kLauncherLog, process_names::kWatchdog,
                           process_names::kUser, process_names::kClient}) {
    fileops::FilePath flag = logFolder_;
    flag.append(LogDelegate(name).getDeleteFlagFile());
    flagFiles.push_back(flag);
  }
  if (logger_->isEnabled(logger::INFO))
    logger_->info("Creating flag files for Brevanto app processes");
  for (const fileops::FilePath& flag : flagFiles) {
    // A flag still there from an earlier request is as good as a new one. A
    // link is never written through: FileWriter replaces the link itself.
    if (flag.exists()) continue;
    if (!FileWriter(" ", flag).write(true)) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Unable to create ", flag.toString());
      return;
    }
  }
  terminateAll_();
}
