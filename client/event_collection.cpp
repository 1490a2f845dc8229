/*
 * Appends notifications with their times to a vector and hands them back by position.
 */
#include "client/event_collection.h"

#include <stdexcept>

void EventCollection::process(Time time, Notification notification) {
  entries_.emplace_back(time, std::move(notification));
}

std::size_t EventCollection::size() const { return entries_.size(); }

// The returned pair is a copy, but it shares the notification itself with the stored entry.
EventCollection::Entry EventCollection::at(std::size_t index) const {
  if (index >= entries_.size()) throw std::out_of_range("Index out of range");
  return entries_[index];
}
