// Free lists: reuse order, growth by chunks, fixed pools that never grow.

#include "engine/runtime/freelist.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct Record {
  Record* next;  // the link while free
  int id;
};

TEST(Freelist, ARecordIsReusedOnlyAfterEveryOtherFreeOne) {
  Record pool[4] = {};
  freelist list;
  // The last argument is the number of records to grow by; with 0 an empty list gives nullptr.
  freelist_init(&list, sizeof(Record), 0);
  freelist_chain(&list, pool, 4);
  std::vector<Record*> order;
  for (int i = 0; i < 4; i++) order.push_back((Record*)freelist_take(&list));
  EXPECT_EQ(order, (std::vector<Record*>{&pool[0], &pool[1], &pool[2], &pool[3]}))
      << "taken in the order they were chained";
  EXPECT_EQ(freelist_take(&list), nullptr) << "a fixed pool never grows";

  // The free records now queue as 2, 0, 3. Taking 2 and putting it back leaves 0, 3, 2. A list
  // that reused the latest return first would already give 3 at the first take.
  freelist_put(&list, &pool[2]);
  freelist_put(&list, &pool[0]);
  freelist_put(&list, &pool[3]);
  EXPECT_EQ(freelist_take(&list), &pool[2]);
  freelist_put(&list, &pool[2]);
  EXPECT_EQ(freelist_take(&list), &pool[0]);
  EXPECT_EQ(freelist_take(&list), &pool[3]);
  EXPECT_EQ(freelist_take(&list), &pool[2]) << "the last one returned comes last";
  EXPECT_EQ(freelist_take(&list), nullptr);
}

TEST(Freelist, TakenRecordsHaveTheirLinkClearedAndKeepTheirOtherFields) {
  Record pool[2] = {};
  freelist list;
  freelist_init(&list, sizeof(Record), 0);
  freelist_chain(&list, pool, 2);
  Record* r = (Record*)freelist_take(&list);
  r->id = 42;
  freelist_put(&list, r);
  // The record returned went to the back, so the other one has to be taken before it comes round
  // again.
  freelist_take(&list);
  Record* again = (Record*)freelist_take(&list);
  ASSERT_EQ(again, r);
  EXPECT_EQ(again->next, nullptr);
  EXPECT_EQ(again->id, 42) << "only the first field serves as the link";
}

// Growth hands out distinct zeroed records; the leak check shows that release
// frees every chunk.
TEST(Freelist, AnEmptyListGrowsByAChunkOfDistinctZeroedRecords) {
  freelist list;
  freelist_init(&list, sizeof(Record), 3);
  std::set<Record*> seen;
  // Ten takes at three records a chunk cross several chunk borders.
  for (int i = 0; i < 10; i++) {
    Record* r = (Record*)freelist_take(&list);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 0);
    // A nonzero id marks the record as used, so a second handing out would also fail the zero
    // check above.
    r->id = i + 1;
    EXPECT_TRUE(seen.insert(r).second) << "record " << i << " handed out twice";
  }
  // Grown by hand while the ten records are still held; none of them may come out again.
  ASSERT_EQ(freelist_grow(&list, 5), 1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(seen.count((Record*)freelist_take(&list)), 0u);
  // The records in the set go away with their chunks and must not be touched after this.
  freelist_release(&list);
  EXPECT_EQ(list.head, nullptr);
}

}  // namespace
