#pragma once
// Builds the telemetry document of a finished transfer: the header values of
// the local statistics file as JSON members, the recorded notifications as
// "events", and the post-transfer facts (transfer id, time, size).

#include <json/value.h>

#include <string>

#include "client/event_stats_writer.h"

class EventStatsJsonWriter : public EventStatsWriter {
 public:
  EventStatsJsonWriter(std::shared_ptr<const TransferConfigProperties> request,
                       std::shared_ptr<Brevanto::Dvt::Transfer> transfer);

  // Writes the header members and an empty "events".
  void start() override;
  // Removes "events" when it holds no entry.
  void finish() override;

  Json::Value getDocument() const { return document_; }
  // At DEBUG: prefix, then postTransferTime, configTransferId, kavlTransferId.
  void logStats(const std::string& prefix) const;

 protected:
  void addProgress(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;
  void addEvent(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;
  void addError(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;
  void addStateEvent(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) override;

 private:
  void append(const std::string& type, const std::string& timestamp, const Json::Value& payload);
  void recordPostTransfer(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& event);

  Json::Value document_;
};
