// The data element pool: buffers come back to their free lists, forced
// extra buffers are freed, and returning an output buffer wakes the streams.

#include "engine/session/data_element.h"

#include <gtest/gtest.h>

#include "engine/runtime/thread.h"

namespace {

// Gives each test a fresh pool of at most two input and two output buffers, freed at scope exit
// even when an ASSERT returns early.
struct Pool {
  data_element_pool* pool = data_element_pool_create(2, 2, nullptr);
  ~Pool() { data_element_pool_free(pool); }
};

TEST(DataElementPool, BuffersAreReusedAndTheMaximumHoldsUnlessForced) {
  Pool p;
  data_element* a = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  data_element* b = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->number, 1);
  EXPECT_EQ(b->number, 2);
  // Both output buffers are out, so an unforced request gets null; the last argument 1 below
  // forces a third past the maximum.
  EXPECT_EQ(data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0), nullptr);
  data_element* extra = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 1);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->number, 3);
  EXPECT_EQ(p.pool->output_beyond, 1);
  // Input buffers count on their own.
  EXPECT_NE(data_element_get(p.pool, DATA_ELEMENT_INPUT, 0), nullptr);
  // Forcing does not help a kind that is neither input nor output.
  EXPECT_EQ(data_element_get(p.pool, 7, 1), nullptr);

  data_element_release(p.pool, extra);  // freed: ASan would see a leak or a double free
  EXPECT_EQ(p.pool->output_allocated, 2);
  data_element_release(p.pool, a);
  // With b still out, getting a's own pointer back shows that the released buffer was reused.
  EXPECT_EQ(data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0), a);
}

TEST(DataElementPool, ReturningAnOutputBufferSetsTheStreamEvents) {
  Pool p;
  int stream0 = event_create();
  int stream1 = event_create();
  data_element* element = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  ASSERT_NE(element, nullptr);
  element->events[0] = stream0;
  element->events[1] = stream1;
  data_element_release(p.pool, element);
  // A timeout of 0 does not block, so the release itself must already have set both events.
  EXPECT_EQ(event_wait(stream0, 0), THREAD_WAIT_DONE);
  EXPECT_EQ(event_wait(stream1, 0), THREAD_WAIT_DONE);
  data_element* again = data_element_get(p.pool, DATA_ELEMENT_OUTPUT, 0);
  // Slots are back at -1, so a later release cannot signal streams from an earlier use.
  EXPECT_EQ(again->events[0], -1);
  EXPECT_EQ(again->events[1], -1);
  event_destroy(stream0);
  event_destroy(stream1);
}

// Types 0, 7 and 35 have no name of their own and share one fallback.
TEST(DataElementPool, TypeNamesFollowTheTable) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {{1, "activate manifest"},
               {2, "data"},
               {25, "abort acknowledgement"},
               {34, "transfer manifest terminator"},
               {0, "unknowm"},
               {7, "unknowm"},
               {35, "unknowm"}};
  for (const Case& c : cases) EXPECT_STREQ(data_element_type_name(c.type), c.name) << c.type;
}

}  // namespace
