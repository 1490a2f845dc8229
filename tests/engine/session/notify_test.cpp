// Notification queue on its real I/O thread: routing of each type to the
// handler and the client, posting order across producer threads, purging, and
// payload ownership through delivery, purge and shutdown.

#include "engine/session/notify.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/trace.h"
#include "tests/support/wait.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (no header ships with g++).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

using brevanto::test::Latch;
using brevanto::test::wait_until;

namespace {

// Under AddressSanitizer a freed block stays in quarantine, so a block that is
// no longer owned was freed; elsewhere only the sanitizers' own checks apply.
void expect_freed(const void* block) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(__sanitizer_get_ownership(block)) << "payload still allocated";
#else
  (void)block;
#endif
}

// The counterpart of expect_freed, for payloads that must still be held by the queue or by the
// caller. Without AddressSanitizer it checks nothing.
void expect_live(const void* block) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__sanitizer_get_ownership(block)) << "payload freed too early";
#else
  (void)block;
#endif
}

// The block comes from strdup, so whoever ends up owning it must release it with free(). Posting
// it with a heap type hands it to the queue.
char* heap_text(const std::string& text) { return strdup(text.c_str()); }

// Both values travel as type 0, like ordinary session status values, so they must differ from the
// small numbers the tests post (3, 5, 77). Otherwise a wait or a filter would stop at the wrong
// delivery.
constexpr intptr_t kMarker = 424242;   // last notification of a test (type 0)
constexpr intptr_t kBlocker = 171717;  // a type-0 notification whose client call blocks

// One call of the handler or the client, copied while it runs. The text is copied because the
// payload is freed after delivery and the tests look at it later.
struct Delivery {
  char who;  // 'h' handler, 'c' client
  int type;
  int seq;  // handler only; -1 for the client
  bool has_payload;
  // The number is carried in the payload pointer itself, with no block behind it.
  intptr_t value;    // types 0-2
  std::string text;  // heap types
  // Null for client calls, since the client callback is not given a session.
  const void* session;
  std::thread::id thread;
};

class Recorder;

struct FakeSession {
  Recorder* recorder;
};

// The result is a tag, not a real session: it must be cast back to FakeSession before anything is
// read through it, as recording_handler does.
session* as_session(FakeSession* fake) { return reinterpret_cast<session*>(fake); }

class Recorder {
 public:
  // Runs on the I/O thread at the start of every client call.
  std::function<void(const Delivery&)> on_client;

  void record(char who, int type, int seq, void* payload, const void* session) {
    // fetch_add returns the count before this call, so anything but zero means another delivery is
    // still inside record(). The count stays raised while on_client runs, so a second delivery
    // made during a blocked callback would show up too.
    if (active_.fetch_add(1) != 0) overlaps_++;
    Delivery d{who, type, seq, payload != nullptr, 0, "", session, std::this_thread::get_id()};
    // Up to this type the payload is a number. Reading it as text would follow an address such as
    // 77.
    if (type <= NOTIFICATION_DATA_CHANNEL_STATUS)
      d.value = (intptr_t)payload;
    else if (payload)
      d.text = (const char*)payload;
    // The hook runs before the lock is taken, so it may block for long while the test thread still
    // calls all(). It also runs before the delivery is stored: once a test sees a client delivery
    // in the list, its hook has returned.
    if (who == 'c' && on_client) on_client(d);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(d);
    }
    active_.fetch_sub(1);
  }

  std::vector<Delivery> all() {
    // Returning a copy lets callers walk the list while the I/O thread goes on appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  // Deliveries of `who` that came after the client saw kBlocker.
  std::vector<Delivery> after_blocker(char who) {
    std::vector<Delivery> out;
    bool seen = false;
    for (const Delivery& d : all()) {
      // The handler gets the blocker before the client does, so its entry comes ahead of this one
      // and is left out of the result as well.
      if (d.who == 'c' && d.type == 0 && d.value == kBlocker) {
        seen = true;
        continue;
      }
      if (seen && d.who == who) out.push_back(d);
    }
    return out;
  }
  // Used as a wait condition, so it is polled while deliveries are still coming in.
  bool client_saw(int type, intptr_t value) {
    for (const Delivery& d : all())
      if (d.who == 'c' && d.type == type && d.value == value) return true;
    return false;
  }
  size_t count(char who) {
    size_t n = 0;
    for (const Delivery& d : all()) n += d.who == who;
    return n;
  }
  int overlaps() const { return overlaps_.load(); }

 private:
  std::mutex mutex_;
  std::vector<Delivery> got_;
  std::atomic<int> active_{0};
  std::atomic<int> overlaps_{0};
};

void client_cb(client_context* client, int type, void* payload) {
  // The client callback carries neither sequence number nor session; -1 and null mark them as
  // absent.
  static_cast<Recorder*>(client->user)->record('c', type, -1, payload, nullptr);
}

void recording_handler(notification_context*, session* s, void* payload, int type, int seq) {
  FakeSession* fake = reinterpret_cast<FakeSession*>(s);
  fake->recorder->record('h', type, seq, payload, s);
}

// Fixture that owns one notification context and the recorder both receivers write to. A test that
// frees ctx_ itself must set it to null, or TearDown would free it a second time.
class NotifyTest : public ::testing::Test {
 protected:
  // Google Test runs this before the members are destroyed, so the I/O thread is stopped while
  // rec_ and the latches it uses still exist.
  void TearDown() override { notifications_free(ctx_); }

  void start(notification_handler handler = recording_handler) {
    ctx_ = notifications_create(&client_, nullptr, handler);
    ASSERT_NE(ctx_, nullptr);
  }

  void post(FakeSession* s, void* payload, int type) {
    // A result of 1 means the post was accepted, and from then on a heap payload belongs to the
    // queue.
    ASSERT_EQ(notification_post(ctx_, as_session(s), payload, type), 1);
  }
  void post_value(FakeSession* s, intptr_t value, int type = 0) { post(s, (void*)value, type); }

  // Deliveries follow posting order, so once the client has seen the marker, everything this
  // thread posted earlier has been dealt with and its payload released. It needs a context with a
  // client callback; without one the wait would run out.
  void finish() {
    post_value(&a_, kMarker);
    ASSERT_TRUE(wait_until([&] { return rec_.client_saw(0, kMarker); }));
  }

  // The next client call of kBlocker holds the I/O thread until release_.
  void block_io_thread() {
    // The hook has to be in place before the blocker is posted, because the I/O thread calls it
    // without taking a lock.
    rec_.on_client = [this](const Delivery& d) {
      if (d.type != 0 || d.value != kBlocker) return;
      entered_.open();
      EXPECT_TRUE(release_.wait());
    };
    start();
    post_value(&a_, kBlocker);
    // From here on the I/O thread sits inside the client call, so whatever a test posts stays
    // queued until release_ opens. That makes purge and shutdown tests independent of timing.
    ASSERT_TRUE(entered_.wait());
  }

  Recorder rec_;
  client_context client_{&rec_, client_cb};
  FakeSession a_{&rec_};
  FakeSession b_{&rec_};
  notification_context* ctx_ = nullptr;
  Latch entered_;
  Latch release_;
};

TEST_F(NotifyTest, StatisticsThenStateArriveInPostingOrderWithTheirOwnSequenceNumbers) {
  start();
  char* stats = heap_text("stats");
  post(&a_, stats, NOTIFICATION_TRANSFER_STATISTICS);
  post_value(&a_, 5, NOTIFICATION_SESSION_STATUS);
  // The client is called after the handler, so two client calls mean that all four deliveries are
  // in the list.
  ASSERT_TRUE(wait_until([&] { return rec_.count('c') == 2; }));

  std::vector<Delivery> got = rec_.all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].who, 'h');
  EXPECT_EQ(got[0].type, 3);
  EXPECT_EQ(got[0].seq, 0);
  EXPECT_EQ(got[0].text, "stats");
  EXPECT_EQ(got[0].session, &a_);
  EXPECT_EQ(got[1].who, 'c');
  EXPECT_EQ(got[1].type, 3);
  EXPECT_EQ(got[1].text, "stats");
  EXPECT_EQ(got[2].who, 'h');
  EXPECT_EQ(got[2].type, 0);
  // The number goes on from 0 to 1 although the type changed: the sequence counts posts to the
  // context, not posts of one type.
  EXPECT_EQ(got[2].seq, 1);
  EXPECT_EQ(got[2].value, 5);
  EXPECT_EQ(got[3].who, 'c');
  EXPECT_EQ(got[3].value, 5);
  // Every call must come from one and the same thread, and not from the one that posted.
  for (const Delivery& d : got) {
    EXPECT_NE(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.thread, got[0].thread);
  }
  expect_freed(stats);
}

// ---- Routing of each type ----

struct RouteCase {
  int type;
  bool handler;
  bool client;
  bool heap;  // payload handed over and freed after delivery
};

// Google Test finds this by argument lookup and uses it to name the parameter in failures instead
// of printing its raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << "type " << c.type; }

class Routing : public NotifyTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, EachTypeReachesItsReceiversAndOwnsItsPayload) {
  const RouteCase& c = GetParam();
  start();
  char* text = nullptr;
  if (c.heap) {
    text = heap_text("payload of " + std::to_string(c.type));
    post(&a_, text, c.type);
  } else {
    post_value(&a_, 77, c.type);  // not a heap block: freeing it would crash
  }
  finish();

  int handler_calls = 0, client_calls = 0;
  for (const Delivery& d : rec_.all()) {
    // The marker from finish() is itself of type 0. In the type 0 case it must be skipped, or both
    // receivers would be counted twice: once for 77 and once for the marker.
    if (d.type != c.type || (d.type == 0 && d.value == kMarker)) continue;
    (d.who == 'h' ? handler_calls : client_calls)++;
    if (c.heap)
      EXPECT_EQ(d.text, "payload of " + std::to_string(c.type));
    else
      EXPECT_EQ(d.value, 77);
    if (d.who == 'h') {
      // The notification under test is the first one posted to this context, so it takes number 0
      // and the marker takes 1.
      EXPECT_EQ(d.seq, 0);
      EXPECT_EQ(d.session, &a_);
    }
  }
  EXPECT_EQ(handler_calls, c.handler ? 1 : 0);
  EXPECT_EQ(client_calls, c.client ? 1 : 0);
  if (text) expect_freed(text);
}

INSTANTIATE_TEST_SUITE_P(Types, Routing,
                         ::testing::Values(RouteCase{0, true, true, false},
                                           RouteCase{1, true, true, false},
                                           RouteCase{2, true, true, false},
                                           RouteCase{3, true, true, true},
                                           RouteCase{4, false, true, true},
                                           RouteCase{5, true, false, true},
                                           RouteCase{6, false, true, true},
                                           RouteCase{7, false, true, true},
                                           RouteCase{8, true, true, true},
                                           RouteCase{9, false, true, true}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) {
                           // Gives each case a readable suffix, such as Type5, in place of a bare
                           // index; the suffixes must be unique within the suite.
                           return "Type" + std::to_string(info.param.type);
                         });

TEST_F(NotifyTest, ProtocolPayloadsReachTheClientIntact) {
  start();
  // Both structs come from the malloc family, as strdup's blocks do, because the queue frees them
  // after delivery.
  auto* fallback = (notification_protocol_fallback*)malloc(sizeof(notification_protocol_fallback));
  *fallback = {2, 1};
  auto* connection =
      (notification_protocol_connection*)calloc(1, sizeof(notification_protocol_connection));
  connection->protocol = 3;
  strcpy(connection->server_name, "server.example");
  strcpy(connection->relay_address, "relay.example");
  // Pins the struct's size, so adding or resizing a field fails here rather than in code that
  // relies on the layout.
  EXPECT_EQ(sizeof(notification_protocol_connection), 260u);

  std::vector<std::string> seen;
  // record() reads a heap payload as text, which says little about a struct, so this hook reads
  // the fields itself through the original pointers. After finish() the blocks are gone and only
  // the strings in seen may be compared.
  rec_.on_client = [&](const Delivery& d) {
    if (d.type == NOTIFICATION_PROTOCOL_FALLBACK) {
      // The payload is only lent: look at it during the call.
      seen.push_back(std::to_string(fallback->protocol) + "<" +
                     std::to_string(fallback->previous_protocol));
    } else if (d.type == NOTIFICATION_PROTOCOL_CONNECTION) {
      seen.push_back(std::to_string(connection->protocol) + " " + connection->server_name + " " +
                     connection->relay_address);
    }
  };
  post(&a_, fallback, NOTIFICATION_PROTOCOL_FALLBACK);
  post(&a_, connection, NOTIFICATION_PROTOCOL_CONNECTION);
  finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"2<1", "3 server.example relay.example"}));
  expect_freed(fallback);
  expect_freed(connection);
}

// ---- Purging ----

TEST_F(NotifyTest, PurgeDropsOneSessionsQueuedNotificationsAndFreesTheirPayloads) {
  block_io_thread();
  char* stats = heap_text("stats");
  char* pre_file = heap_text("/tmp/a");
  char* command = heap_text("cmd");
  char* other = heap_text("/tmp/b");
  post(&a_, stats, NOTIFICATION_TRANSFER_STATISTICS);
  post(&a_, pre_file, NOTIFICATION_PRE_FILE);
  post_value(&a_, 4, NOTIFICATION_CONTROL_CHANNEL_STATUS);
  post(&a_, command, NOTIFICATION_REMOTE_COMMAND);
  post(&b_, other, NOTIFICATION_PRE_FILE);

  // The I/O thread is still held, so all five notifications are queued and the outcome does not
  // depend on how fast it runs. The blocks are checked before release_ opens, so it is the purge
  // itself that must free them.
  notifications_purge(ctx_, as_session(&a_));
  expect_freed(stats);
  expect_freed(pre_file);
  expect_freed(command);
  expect_live(other);

  release_.open();
  // The marker is posted for b_ instead of through finish(), which would use a_, so the session
  // check at the end shows that b_ still gets through to the handler.
  post_value(&b_, kMarker);
  ASSERT_TRUE(wait_until([&] { return rec_.client_saw(0, kMarker); }));

  // A purged statistics or state notification still reaches the client, bare;
  // a purged client-only one and a purged broker command reach nobody.
  std::vector<Delivery> client = rec_.after_blocker('c');
  // Of the five queued, the types 3 and 1 of a_ arrive without payload, its types 6 and 5 vanish,
  // and the file of b_ arrives whole. With the marker that makes four.
  ASSERT_EQ(client.size(), 4u);
  EXPECT_EQ(client[0].type, 3);
  EXPECT_FALSE(client[0].has_payload);
  EXPECT_EQ(client[1].type, 1);
  EXPECT_FALSE(client[1].has_payload);
  EXPECT_EQ(client[2].type, 6);
  EXPECT_EQ(client[2].text, "/tmp/b");
  EXPECT_EQ(client[3].value, kMarker);

  std::vector<Delivery> handler = rec_.after_blocker('h');
  // The handler hears nothing of the purged notifications, not even the two the client gets bare,
  // and the file of b_ is of a type it does not receive.
  ASSERT_EQ(handler.size(), 1u);
  EXPECT_EQ(handler[0].value, kMarker);
  EXPECT_EQ(handler[0].session, &b_);
  expect_freed(other);
}

TEST_F(NotifyTest, PurgeWithoutSessionDropsEverythingQueued) {
  block_io_thread();
  char* first = heap_text("a");
  char* second = heap_text("b");
  post(&a_, first, NOTIFICATION_FILE_NAME_COLLISION);
  post(&b_, second, NOTIFICATION_PRE_FILE);
  // A null session matches both a_ and b_. Neither queued type leaves a bare notification behind
  // when purged, so the marker alone follows the blocker.
  notifications_purge(ctx_, nullptr);
  expect_freed(first);
  expect_freed(second);

  release_.open();
  finish();
  std::vector<Delivery> client = rec_.after_blocker('c');
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client[0].value, kMarker);
}

// ---- Several producers ----

TEST_F(NotifyTest, ProducersOnManyThreadsAreDeliveredOneAtATimeInPostingOrder) {
  start();
  constexpr int kProducers = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([this, p] {
      for (int n = 0; n < kEach; n++) {
        // The text names the producer and its own count: "2:17" is the eighteenth post of producer
        // 2. The check below splits it at the colon again.
        char* text = heap_text(std::to_string(p) + ":" + std::to_string(n));
        EXPECT_EQ(notification_post(ctx_, as_session(&a_), text, NOTIFICATION_TRANSFER_STATISTICS),
                  1);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  // With 4 producers of 250 posts each, this waits for 1000 client calls. Each follows its handler
  // call, so the handler's list is complete as well.
  ASSERT_TRUE(wait_until([&] { return rec_.count('c') == kProducers * kEach; }));

  std::vector<Delivery> got = rec_.all();
  std::vector<std::string> handler_texts, client_texts;
  // Starting at -1 lets the first post, n = 0, pass the same "one more than the last" check as the
  // later ones.
  std::vector<int> last(kProducers, -1);
  int expected_seq = 0;
  for (const Delivery& d : got) {
    EXPECT_EQ(d.thread, got[0].thread);
    if (d.who == 'c') {
      client_texts.push_back(d.text);
      continue;
    }
    // The threads interleave freely, but the numbers must still run 0 to 999 without a gap across
    // all of them.
    EXPECT_EQ(d.seq, expected_seq++);
    handler_texts.push_back(d.text);
    int p = std::stoi(d.text.substr(0, d.text.find(':')));
    int n = std::stoi(d.text.substr(d.text.find(':') + 1));
    EXPECT_EQ(n, last[p] + 1) << "producer " << p << " out of order";
    last[p] = n;
  }
  // Comparing the whole lists shows that both receivers saw the same interleaving, not merely the
  // same order within each producer.
  EXPECT_EQ(handler_texts, client_texts);
  EXPECT_EQ(rec_.overlaps(), 0);
}

// ---- Shutdown ----

TEST_F(NotifyTest, ShutdownFreesEveryQueuedPayloadExactlyOnce) {
  block_io_thread();
  std::vector<char*> payloads;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; i++) {
    texts.push_back("file " + std::to_string(i));
    payloads.push_back(heap_text(texts.back()));
    post(i % 2 ? &a_ : &b_, payloads.back(), NOTIFICATION_PRE_FILE);
  }

  // Freeing waits for the running callback, and that callback waits for release_. Done on this
  // thread, it would block the very line that opens the latch, so it gets a thread of its own.
  std::thread closer([this] { notifications_free(ctx_); });
  release_.open();
  closer.join();
  ctx_ = nullptr;

  // What was delivered came in order; the rest was dropped, freed either way.
  std::vector<Delivery> client = rec_.after_blocker('c');
  // How many of the 200 still get out between the release and the stop depends on timing, so any
  // number is accepted. Those delivered must be the first ones, without a gap.
  ASSERT_LE(client.size(), texts.size());
  for (size_t i = 0; i < client.size(); i++) EXPECT_EQ(client[i].text, texts[i]);
  for (char* p : payloads) expect_freed(p);
}

TEST_F(NotifyTest, ShutdownWaitsForTheRunningCallback) {
  std::atomic<bool> free_returned{false};
  std::atomic<bool> callback_done{false};
  // Neither result of a post, so a callback that never got as far as posting can be told from one
  // that was refused.
  std::atomic<int> late_post{-1};
  rec_.on_client = [&](const Delivery& d) {
    if (d.value != kBlocker) return;
    entered_.open();
    EXPECT_TRUE(release_.wait());
    // The context must still be whole while a callback runs.
    EXPECT_FALSE(free_returned.load());
    // Posts from inside a callback, possibly with the shutdown already under way. The post must
    // still be accepted, and the queue then owns the text whether or not it is delivered.
    late_post = notification_post(ctx_, as_session(&a_), heap_text("late"), NOTIFICATION_PRE_FILE);
    callback_done = true;
  };
  start();
  post_value(&a_, kBlocker);
  ASSERT_TRUE(entered_.wait());

  std::thread closer([&] {
    notifications_free(ctx_);
    // Set once notifications_free has returned, so the check inside the callback catches a free
    // that did not wait for it.
    free_returned = true;
  });
  release_.open();
  closer.join();
  ctx_ = nullptr;
  EXPECT_TRUE(callback_done.load());
  EXPECT_EQ(late_post.load(), 1);
}

// ---- Without a client, without a handler, direct delivery ----

TEST_F(NotifyTest, WithoutClientContextBrokerCommandsStillReachTheHandler) {
  // start() passes client_ in every case, so the context without a client is created directly.
  ctx_ = notifications_create(nullptr, nullptr, recording_handler);
  ASSERT_NE(ctx_, nullptr);
  char* pre_file = heap_text("/tmp/x");
  char* info = heap_text("info");
  char* command = heap_text("SETBW 100");
  post(&a_, pre_file, NOTIFICATION_PRE_FILE);
  post(&a_, info, NOTIFICATION_REMOTE_COMMAND_CLIENT);
  post_value(&a_, 3, NOTIFICATION_SESSION_STATUS);
  post(&a_, command, NOTIFICATION_REMOTE_COMMAND);
  // finish() cannot be used here, because with no client nobody would see its marker. The
  // handler's second call is awaited instead.
  ASSERT_TRUE(wait_until([&] { return rec_.count('h') == 2; }));

  std::vector<Delivery> got = rec_.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 0);
  EXPECT_EQ(got[0].value, 3);
  EXPECT_EQ(got[1].type, 5);
  EXPECT_EQ(got[1].text, "SETBW 100");
  // The notifications that reached nobody used up numbers too: the file has 0, the info 1, the
  // status 2 and the command 3.
  EXPECT_EQ(got[1].seq, 3);
  // The wait above ends while the handler's last call may still be returning, before its payload
  // is released. Freeing the context first ends the I/O thread, and then the blocks can be
  // checked.
  notifications_free(ctx_);
  ctx_ = nullptr;
  expect_freed(pre_file);
  expect_freed(info);
  expect_freed(command);
}

TEST_F(NotifyTest, WithoutAHandlerBrokerCommandsReachNobody) {
  start(nullptr);
  char* command = heap_text("cmd");
  char* stats = heap_text("stats");
  post(&a_, command, NOTIFICATION_REMOTE_COMMAND);
  post(&a_, stats, NOTIFICATION_TRANSFER_STATISTICS);
  finish();
  std::vector<Delivery> got = rec_.all();
  // The command is dropped without a handler, while the statistics still go to the client, as does
  // the marker.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 3);
  EXPECT_EQ(got[0].text, "stats");
  EXPECT_EQ(got[1].value, kMarker);
  expect_freed(command);
  expect_freed(stats);
}

TEST_F(NotifyTest, DeliverNowCallsTheClientOnTheCallingThreadAndLeavesThePayload) {
  start();
  // An array on the stack: delivery must leave it alone, since freeing it would crash.
  char info[] = "command info";
  notification_deliver_now(ctx_, NOTIFICATION_REMOTE_COMMAND_CLIENT, info);
  // No wait is needed, because the client has been called by the time notification_deliver_now
  // returns.
  std::vector<Delivery> got = rec_.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 4);
  EXPECT_EQ(got[0].text, "command info");
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());

  notification_deliver_now(nullptr, 4, info);
  // A client context whose callback is null: there is someone to notify but nothing to call, so
  // delivery must do nothing.
  client_context silent{&rec_, nullptr};
  notification_context* quiet = notifications_create(&silent, nullptr, nullptr);
  ASSERT_NE(quiet, nullptr);
  notification_deliver_now(quiet, 4, info);
  notifications_free(quiet);
  EXPECT_EQ(rec_.all().size(), 1u);
}

TEST_F(NotifyTest, RefusedPostsLeaveThePayloadWithTheCaller) {
  start();
  char* text = heap_text("mine");
  EXPECT_EQ(notification_post(nullptr, as_session(&a_), text, NOTIFICATION_PRE_FILE), 0);
  // Valid types run from 0 to 9, so 10 and -1 are the nearest values outside on either side.
  EXPECT_EQ(notification_post(ctx_, as_session(&a_), text, 10), 0);
  EXPECT_EQ(notification_post(ctx_, as_session(&a_), text, -1), 0);
  finish();
  expect_live(text);
  // A refused post hands nothing over, so the block is still the test's to free.
  free(text);
  EXPECT_STREQ(notification_type_name(10), "unknown");
  EXPECT_STREQ(notification_type_name(-1), "unknown");
  notifications_purge(nullptr, nullptr);
  notifications_free(nullptr);
}

TEST_F(NotifyTest, TraceLinesGoToTheSessionTraceObject) {
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  } lines;
  // A lambda without captures converts to the plain function pointer the sink holds; its state
  // comes in through context. The lock is needed because lines come from the I/O thread as well as
  // from this one.
  trace_sink sink{[](const trace_sink* s, int, const char* line) {
                    auto* l = static_cast<Lines*>(s->context);
                    std::lock_guard<std::mutex> lock(l->mutex);
                    l->lines.push_back(line);
                  },
                  &lines};
  trace_object* trace = trace_create();
  ASSERT_NE(trace, nullptr);
  trace->sink = &sink;
  session_sinks sinks{};
  sinks.trace = trace_printf_general;
  sinks.trace_context = trace;

  ctx_ = notifications_create(&client_, &sinks, recording_handler);
  ASSERT_NE(ctx_, nullptr);
  EXPECT_EQ(notifications_sinks(ctx_), &sinks);
  EXPECT_EQ(notifications_sinks(nullptr), nullptr);
  finish();
  // The context goes before the trace object because its thread writes a last line as it ends.
  // Once it is gone, the lines can be read below without the lock.
  notifications_free(ctx_);
  ctx_ = nullptr;
  trace_free(trace, 0);

  auto has = [&](const std::string& part) {
    // Searches for parts of lines because the thread id differs from run to run.
    for (const std::string& l : lines.lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("The notifications I/O thread (tid="));
  EXPECT_TRUE(has("Posted session status update notification (0)"));
  EXPECT_TRUE(has("The session status update notification event (0)"));
  EXPECT_TRUE(has("The notifications thread terminates"));
}

}  // namespace
