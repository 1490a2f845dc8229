#pragma once
// Writes a finished transfer's local statistics file, "<transfer id>.txt" in
// the data folder's "perf" folder: a header of request, product and transfer
// facts, an empty line, then one line per recorded notification. The header
// is built last, because the transfer id and size arrive with the
// post-transfer event and the transfer's statistics are final only then.

#include <sstream>
#include <string>

#include "client/event_stats_writer.h"
#include "foundation/fileops/file_path.h"

class EventStatsFileWriter : public EventStatsWriter {
 public:
  // The file goes into the "perf" folder of the product's data folder.
  EventStatsFileWriter(std::shared_ptr<const TransferConfigProperties> request,
                       std::shared_ptr<Brevanto::Dvt::Transfer> transfer);

  void start() override {}
  // Writes the file, replacing one of the same name; false (logged) when it
  // could not be written or no post-transfer event named the transfer.
  void finish() override;
  bool written() const { return written_; }

  // Lines 1 to 14 of the file and the empty line after them.
  std::string buildHeader() const;

 protected:
  void addProgress(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;
  void addEvent(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;
  void addError(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;
  void addStateEvent(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;

 private:
  void recordPostTransfer(const Brevanto::Dvt::TransferNotification& event);

  std::stringstream lines_;
  std::string transferSize_;
  std::string transferId_;
  bool written_ = false;
};
