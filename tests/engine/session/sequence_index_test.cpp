// Items of a list taken out by sequence through the index: the list stays
// whole and in order whichever item goes first, the earliest of a sequence
// goes first, and items appended after the index was built stay put.

#include "engine/session/sequence_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/wire/file_item.h"

namespace {

class SequenceIndexTest : public ::testing::Test {
 protected:
  ~SequenceIndexTest() override {
    sequence_index_free(&index_);
    file_item_list_free(head_);
    for (file_item* item : taken_) file_item_free(item);
  }
  void append(uint32_t sequence) {
    file_item* item = file_item_new(("f" + std::to_string(sequence)).c_str(), sequence, nullptr);
    if (tail_)
      tail_->next = item;
    else
      head_ = item;
    tail_ = item;
  }
  // The sequence of the item taken, -1 for none.
  long take(uint32_t sequence) {
    file_item* item = sequence_index_take(&index_, &head_, &tail_, sequence);
    if (!item) return -1;
    EXPECT_EQ(item->next, nullptr);
    taken_.push_back(item);
    return item->sequence;
  }
  // The sequences left on the list, checked against its tail.
  std::vector<uint32_t> left() const {
    std::vector<uint32_t> sequences;
    const file_item* last = nullptr;
    for (const file_item* item = head_; item; item = item->next) {
      sequences.push_back(item->sequence);
      last = item;
    }
    EXPECT_EQ(tail_, last) << "the tail is the last item";
    return sequences;
  }

  sequence_index index_{};
  file_item* head_ = nullptr;
  file_item* tail_ = nullptr;
  std::vector<file_item*> taken_;
};

TEST_F(SequenceIndexTest, TakingItemsInAnyOrderKeepsTheRestInOrder) {
  struct Step {
    uint32_t take;
    long taken;
    std::vector<uint32_t> left;
    const char* shows;
  } const steps[] = {
      {3, 3, {0, 1, 2, 4, 5, 6}, "from the middle"},
      {4, 4, {0, 1, 2, 5, 6}, "the one after an item taken"},
      {2, 2, {0, 1, 5, 6}, "the one before it"},
      {6, 6, {0, 1, 5}, "the tail"},
      {0, 0, {1, 5}, "the head"},
      {5, 5, {1}, "the new tail"},
      {9, -1, {1}, "a sequence not there"},
      {4, -1, {1}, "one taken already"},
      {1, 1, {}, "the last one"},
  };
  for (uint32_t s = 0; s < 7; ++s) append(s);
  ASSERT_TRUE(sequence_index_build(&index_, head_));
  for (const Step& step : steps) {
    EXPECT_EQ(take(step.take), step.taken) << step.shows;
    EXPECT_EQ(left(), step.left) << step.shows;
  }
  EXPECT_EQ(head_, nullptr);
}

TEST_F(SequenceIndexTest, TheEarliestOfASequenceGoesFirstAndItemsAddedLaterStay) {
  for (uint32_t s : {7u, 8u, 7u, 9u}) append(s);
  ASSERT_TRUE(sequence_index_build(&index_, head_));
  file_item* first_seven = head_;
  append(8);  // after the index was built: not indexed
  file_item* taken = sequence_index_take(&index_, &head_, &tail_, 7);
  EXPECT_EQ(taken, first_seven);
  taken_.push_back(taken);
  EXPECT_EQ(left(), (std::vector<uint32_t>{8, 7, 9, 8}));
  EXPECT_EQ(take(9), 9) << "before an item added later";
  EXPECT_EQ(take(8), 8);
  EXPECT_EQ(take(8), -1) << "the 8 added later is not indexed";
  EXPECT_EQ(take(7), 7);
  EXPECT_EQ(left(), (std::vector<uint32_t>{8}));
}

TEST_F(SequenceIndexTest, ManyItemsAreAllFoundOnce) {
  const uint32_t kItems = 20000;
  for (uint32_t s = 0; s < kItems; ++s) append(s * 3);
  ASSERT_TRUE(sequence_index_build(&index_, head_));
  int found = 0;
  for (uint32_t s = kItems; s-- > 0;) found += take(s * 3) >= 0;
  EXPECT_EQ(found, static_cast<int>(kItems));
  EXPECT_EQ(head_, nullptr);
  EXPECT_EQ(tail_, nullptr);
}

}  // namespace
