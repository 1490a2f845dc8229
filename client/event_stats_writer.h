#pragma once
// The base of the statistics writers a finished transfer's recorded
// notifications are replayed into: turns each into a timestamped entry of its
// kind and supplies the header values the local statistics file and the
// telemetry document share.

#include <json/value.h>

#include <memory>
#include <string>

#include "client/i_event_processor.h"
#include "foundation/logging/logger.h"
#include "requests/transfer_config_properties.h"
#include "transferlib/transfer.h"

class EventStatsWriter : public IEventProcessor {
 public:
  static constexpr char kProgress[] = "PROGRESS";
  static constexpr char kError[] = "ERROR";

  ~EventStatsWriter() override = default;

  // Formats the time and hands the notification to the add operation of its
  // kind; other kinds are ignored.
  void process(Time time, Notification notification) override;

  virtual void start() = 0;
  virtual void finish() = 0;

  // UTC "%Y-%m-%dT%H:%M:%S", ".", three-digit milliseconds, "Z".
  static std::string timestamp(Time time);

 protected:
  // `transfer` may be empty, `request` not (std::invalid_argument).
  EventStatsWriter(std::shared_ptr<const TransferConfigProperties> request,
                   std::shared_ptr<Brevanto::Dvt::Transfer> transfer,
                   const std::string& loggerName);

  virtual void addProgress(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) = 0;
  virtual void addEvent(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) = 0;
  virtual void addError(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) = 0;
  virtual void addStateEvent(const std::string& timestamp, const Brevanto::Dvt::TransferNotification& n) = 0;

  std::string getAppVersion() const;
  // The uname system name: what the product reports as its OS everywhere.
  std::string getOs() const;
  std::string getOsVersion() const;
  std::shared_ptr<Brevanto::Dvt::Transfer> getTransfer() const { return transfer_; }
  // 0 without a transfer.
  uint16_t getExitCode() const;
  // {"transferred", "skipped", "error"}; an empty object without a transfer.
  Json::Value getFilesSummary() const;
  // "pubnub" when the request names none.
  std::string getProvider() const;

  // The header values read from the request; empty texts (and no proxy) for a
  // request that does not parse.
  struct RequestFacts {
    std::string direction;
    std::string transferType;
    std::string configId;
    bool usingProxy = false;
  };
  RequestFacts requestFacts() const;

  // The text the event's entry carries: its "BANDWIDTH_THROTTLE" attribute for
  // a throttle event, else its message.
  static std::string eventText(const Brevanto::Dvt::TransferNotification& n);

  const std::shared_ptr<const TransferConfigProperties> request_;
  std::shared_ptr<logger::logger> logger_;

 private:
  std::shared_ptr<Brevanto::Dvt::Transfer> transfer_;
};
