#include "client/event_collection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "transferlib/transfer_progress.h"

namespace {

using Brevanto::Dvt::TransferProgress;

std::shared_ptr<TransferProgress> progress(uint64_t bytes) {
  return std::make_shared<TransferProgress>("T1", bytes, 100, 0, 0, 0);
}

TEST(EventCollection, KeepsPairsInCallOrderEvenWithEqualTimes) {
  EventCollection events;
  const auto time = std::chrono::system_clock::now();
  auto first = progress(1);
  auto second = progress(2);
  events.process(time, first);
  events.process(time, second);
  events.process(time - std::chrono::seconds(1), progress(3));

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.at(0).second, first);
  EXPECT_EQ(events.at(1).second, second);
  EXPECT_EQ(events.at(2).first, time - std::chrono::seconds(1));
}

TEST(EventCollection, IndexAtSizeThrowsAndLeavesTheEntries) {
  EventCollection events;
  EXPECT_THROW(events.at(0), std::out_of_range);
  auto only = progress(7);
  events.process(std::chrono::system_clock::now(), only);
  try {
    events.at(events.size());
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of range");
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.at(0).second, only);
}

}  // namespace
