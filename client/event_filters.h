#pragma once
// The level filters of a transfer's recording chain, in front of its
// EventCollection: "info" keeps all but PRE_FILE_EVENTs and at most three
// progress notifications of distinct byte counts, "trace" keeps everything,
// and "off" (the default) keeps nothing, so a transfer that nobody records
// costs no memory.

#include <cstdint>
#include <limits>
#include <memory>

#include "client/i_event_processor.h"

class InfoLevelEventFilter : public IEventProcessor {
 public:
  explicit InfoLevelEventFilter(std::shared_ptr<IEventProcessor> next);

  void process(Time time, Notification notification) override;

 protected:
  virtual bool accept(const Brevanto::Dvt::TransferNotification& notification);
  virtual bool acceptProgress(const Brevanto::Dvt::TransferNotification& notification);

 private:
  std::shared_ptr<IEventProcessor> next_;
  int32_t progressKept_ = 0;
  int64_t lastBytes_ = std::numeric_limits<int64_t>::max();
};

class TraceLevelEventFilter : public IEventProcessor {
 public:
  explicit TraceLevelEventFilter(std::shared_ptr<IEventProcessor> next);

  void process(Time time, Notification notification) override;

 private:
  std::shared_ptr<IEventProcessor> next_;
};

class OffLevelEventFilter : public IEventProcessor {
 public:
  void process(Time, Notification) override {}
};

std::shared_ptr<InfoLevelEventFilter> makeInfoLevelEventFilter(std::shared_ptr<IEventProcessor> next);
std::shared_ptr<TraceLevelEventFilter> makeTraceLevelEventFilter(std::shared_ptr<IEventProcessor> next);
