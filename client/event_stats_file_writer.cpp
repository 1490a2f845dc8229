/*
 * Collects a text line per notification in a stream and joins header and lines into one file at
 * the end. The base class's process chooses the add method, and the post-transfer event also
 * supplies the size and the id that names the file. All notifications must therefore be processed
 * before finish is called.
 */
#include "client/event_stats_file_writer.h"

#include "client/outside_file_name.h"
#include "foundation/fileops/file_writer.h"
#include "framework/process/app_environment.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"
#include "transferlib/transfer_state_event.h"

using namespace Brevanto::Dvt;

EventStatsFileWriter::EventStatsFileWriter(std::shared_ptr<const TransferConfigProperties> request,
                                           std::shared_ptr<Transfer> transfer)
    : EventStatsWriter(std::move(request), std::move(transfer), "EventStatsFileWriter") {}

void EventStatsFileWriter::addProgress(const std::string& timestamp, const TransferNotification& n) {
  // The cast is unchecked: it relies on process in the base class calling this method for progress
  // notifications only. The other add methods depend on the same pairing.
  lines_ << timestamp << ' ' << kProgress << ' ' << static_cast<const TransferProgress&>(n).getBytesTransferred()
         << '\n';
}

void EventStatsFileWriter::addEvent(const std::string& timestamp, const TransferNotification& n) {
  const auto& event = static_cast<const TransferEvent&>(n);
  lines_ << timestamp << ' ' << TransferEvent::eventTypeName(event.getEventType()) << ' ' << eventText(n) << '\n';
  if (event.getEventType() == POST_TRANSFER_EVENT) recordPostTransfer(n);
}

void EventStatsFileWriter::addError(const std::string& timestamp, const TransferNotification& n) {
  lines_ << timestamp << ' ' << kError << ' ' << static_cast<const TransferError&>(n).getErrorMessage() << '\n';
}

void EventStatsFileWriter::addStateEvent(const std::string& timestamp, const TransferNotification& n) {
  lines_ << timestamp << ' '
         << TransferStateEvent::stateName(static_cast<const TransferStateEvent&>(n).getTransferState()) << '\n';
}

void EventStatsFileWriter::recordPostTransfer(const TransferNotification& event) {
  // Both values stay empty until this event arrives, and a later post-transfer event would replace
  // them.
  transferId_ = event.getTransferId();
  transferSize_ = static_cast<const TransferEvent&>(event).getAttribute("transferSize");
}

std::string EventStatsFileWriter::buildHeader() const {
  const RequestFacts facts = requestFacts();
  std::ostringstream header;
  header << "transferID: " << transferId_ << '\n'
         << "direction: " << facts.direction << '\n'
         << "transferType: " << facts.transferType << '\n'
         << "configID: " << facts.configId << '\n'
         << "bytesTransferred: " << transferSize_ << '\n'
         << "appVersion: " << getAppVersion() << '\n'
         << "os: " << getOs() << '\n'
         << "osVersion: " << getOsVersion() << '\n'
         << "usingProxy: " << (facts.usingProxy ? "true" : "false") << '\n'
         << "provider: " << getProvider() << '\n';
  // Without a transfer these four lines are left out, not written as zeros, and the header shrinks
  // from 14 lines to 10. With one, getFilesSummary sets all three members, so the conversions
  // below find numbers.
  if (getTransfer()) {
    const Json::Value summary = getFilesSummary();
    header << "transferredFiles: " << summary["transferred"].asUInt64() << '\n'
           << "skippedFiles: " << summary["skipped"].asUInt64() << '\n'
           << "inErrorFiles: " << summary["error"].asUInt64() << '\n'
           << "exitCode: " << getExitCode() << '\n';
  }
  header << '\n';
  return header.str();
}

void EventStatsFileWriter::finish() {
  // Cleared first, so that a repeated call that stops early does not keep reporting an earlier
  // success.
  written_ = false;
  // The name comes from the transfer: without one there is no file to name.
  if (transferId_.empty()) {
    logger_->error("No statistics file written: no transfer id was recorded");
    return;
  }
  fileops::FilePath folder = AppEnvironment::create()->getDataFolder();
  folder.append("perf");
  // str() copies the collected lines and leaves the stream as it was, so a second finish would
  // write them again under a newly built header.
  FileWriter writer(buildHeader() + lines_.str(), folder);
  // Suffixed before the check, so "." and ".." still name a file.
  writer.setTarget(outsideIdFileName(transferId_) + ".txt", "");
  written_ = writer.write(true);
}
