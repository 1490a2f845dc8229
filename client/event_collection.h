#pragma once
// The tail of a transfer's recording chain: keeps every (time, notification)
// pair that reaches it, in arrival order, for the statistics written when the
// transfer ends. Takes no lock: one transfer's notifications come one at a
// time, and the post-transfer processing reads it on that same thread.

#include <cstddef>
#include <utility>
#include <vector>

#include "client/i_event_processor.h"

class EventCollection : public IEventProcessor {
 public:
  using Entry = std::pair<Time, Notification>;

  EventCollection() = default;

  void process(Time time, Notification notification) override;

  std::size_t size() const;
  // Throws std::out_of_range "Index out of range" for an index not below size().
  Entry at(std::size_t index) const;

 private:
  std::vector<Entry> entries_;
};
