// The send stream of an upload, read off a real data channel by a scripted
// peer: what each kind of file puts on the wire, and where its item goes.

#include "engine/session/send_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/session/file_list.h"
#include "engine/session/session_control.h"
#include "tests/engine/session/data_channel_fixture.h"
#include "tests/support/unprivileged.h"

namespace channel_test {
namespace {

// What one element should be: type, and either the text or the payload size.
struct Expected {
  int type;
  std::string text;  // for text elements
  size_t size;       // for data elements
};

class SendStreamTest : public DataChannelFixture {
 protected:
  file_item* item_for(const std::string& path, uint32_t sequence) {
    xvq_stat status{};
    EXPECT_EQ(fs_stat_info(path.c_str(), &status), 0) << path;
    return file_item_new(path.c_str(), sequence, &status);
  }
  // Queues the item and reads what the stream sends for it, up to its data
  // terminator or abort.
  std::vector<WireElement> send(session* s, file_item* item) {
    std::vector<WireElement> elements;
    driver_.post([&](PeerConnection& c) {
      for (;;) {
        std::optional<WireElement> e = read_element(c);
        if (!e) return false;
        elements.push_back(*e);
        if (e->type == ELEMENT_DATA_TERMINATOR || e->type == ELEMENT_ABORT) return true;
      }
    });
    session_requeue_send(s, item, FILE_QUEUE_NEW);
    EXPECT_TRUE(driver_.call([](PeerConnection&) { return true; }));
    return elements;
  }
  static void expect(const std::vector<WireElement>& got, const std::vector<Expected>& want,
                     const char* shows) {
    ASSERT_EQ(got.size(), want.size()) << shows;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].stream, 1) << shows << " element " << i;
      EXPECT_EQ(got[i].type, want[i].type) << shows << " element " << i;
      if (want[i].type == ELEMENT_DATA)
        EXPECT_EQ(got[i].payload.size(), want[i].size) << shows << " element " << i;
      else
        EXPECT_EQ(got[i].text(), want[i].text) << shows << " element " << i;
    }
  }
};

TEST_F(SendStreamTest, EachFileGoesOutAsActivationDataAndTerminator) {
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  std::string sixty_four = dir_.write("64000.bin", std::string(64000, 'x')).string();
  std::string resumed = dir_.write("resumed.bin", std::string(1000100, 'r')).string();
  std::string empty = dir_.write("empty.bin", "").string();
  struct Case {
    const char* shows;
    file_item* item;
    std::vector<Expected> wire;
    uint64_t bytes_done;
  };
  file_item* dummy = file_item_new("/dev/null/150000", 4, nullptr);
  dummy->descriptor->mode = 0x8124;
  dummy->descriptor->size = 150000;
  dummy->flags |= FILE_ITEM_DUMMY;
  file_item* resume = item_for(resumed, 3);
  resume->checkpoint_offset = 1000000;
  file_item* folder = item_for(dir_.str(), 5);
  Case cases[] = {
      {"an empty file has no data element",
       item_for(empty, 1),
       {{ELEMENT_ACTIVATE_STREAM, "1 fast", 0}, {ELEMENT_DATA_TERMINATOR, "0", 0}},
       0},
      {"64000 bytes fill exactly one element",
       item_for(sixty_four, 2),
       {{ELEMENT_ACTIVATE_STREAM, "2 fast", 0},
        {ELEMENT_DATA, "", 64000},
        {ELEMENT_DATA_TERMINATOR, "64000", 0}},
       64000},
      {"a resumed file starts at its location and counts only what it sends",
       resume,
       {{ELEMENT_ACTIVATE_STREAM, "3 fast", 0},
        {ELEMENT_SET_LOCATION, "1000000", 0},
        {ELEMENT_DATA, "", 100},
        {ELEMENT_DATA_TERMINATOR, "100", 0}},
       100},
      {"a dummy entry is faked without a file",
       dummy,
       {{ELEMENT_ACTIVATE_STREAM, "4 fast", 0},
        {ELEMENT_DATA, "", 64000},
        {ELEMENT_DATA, "", 64000},
        {ELEMENT_DATA, "", 22000},
        {ELEMENT_DATA_TERMINATOR, "150000", 0}},
       150000},
      {"a directory carries no data",
       folder,
       {{ELEMENT_ACTIVATE_STREAM, "5 fast", 0}, {ELEMENT_DATA_TERMINATOR, "0", 0}},
       0},
  };
  int waiting = 0;
  for (Case& c : cases) {
    expect(send(s, c.item), c.wire, c.shows);
    // The item waits for the target's completion notice.
    ASSERT_TRUE(wait_until([&] {
      session_lists_lock(s);
      bool there = s->completion.count == waiting + 1;
      session_lists_unlock(s);
      return there;
    })) << c.shows;
    ++waiting;
    EXPECT_EQ(c.item->bytes_done, c.bytes_done) << c.shows;
  }
  EXPECT_TRUE(wait_until([&] {
    session_data_lock(s);
    bool idle = s->streams[1].state == STREAM_IDLE;
    session_data_unlock(s);
    return idle;
  }));
  EXPECT_EQ(resume->bytes_skipped, 1000000u);
  session_stats_lock(s);
  EXPECT_EQ(s->stats.file_bytes_skipped, 1000000);
  EXPECT_EQ(s->stats.target_file_bytes, 64000 + 100 + 150000);
  EXPECT_EQ(s->stats.bytes_sent, s->stats.target_file_bytes);
  session_stats_unlock(s);
}

TEST_F(SendStreamTest, AResumedFileRequeuedForARetryTakesBackWhatItCounted) {
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  std::string resumed = dir_.write("resumed.bin", std::string(1000100, 'r')).string();
  file_item* item = item_for(resumed, 3);
  item->checkpoint_offset = 1000000;
  ASSERT_EQ(send(s, item).size(), 4u);
  ASSERT_TRUE(wait_until([&] {
    session_lists_lock(s);
    bool waiting = s->completion.count == 1;
    session_lists_unlock(s);
    return waiting;
  }));
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.target_file_bytes, 100);
  EXPECT_EQ(stats.file_bytes_skipped, 1000000);
  // The target reports the file failed: it goes back for a retry from the
  // start. The data lock keeps the stream from taking it meanwhile.
  ASSERT_EQ(session_take_completion_item(s, 3), item);
  session_data_lock(s);
  EXPECT_EQ(session_queue_send(s, item, FILE_QUEUE_RETRY), 1);
  session_lists_lock(s);
  EXPECT_EQ(item_list_pop(&s->send), item);
  session_lists_unlock(s);
  session_data_unlock(s);
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.target_file_bytes, 0);
  EXPECT_EQ(stats.file_bytes_skipped, 0);
  file_item_free(item);
}

TEST_F(SendStreamTest, ADummyEntrySendsOnlyZerosInBuffersAFileUsedBefore) {
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  // Its elements go back to the pool, which hands them to the dummy next.
  std::string before = dir_.write("before.bin", std::string(3 * 64000, 'x')).string();
  ASSERT_EQ(send(s, item_for(before, 1)).size(), 5u);
  file_item* dummy = file_item_new("/dev/null/150000", 2, nullptr);
  dummy->descriptor->mode = 0x8124;
  dummy->descriptor->size = 150000;
  dummy->flags |= FILE_ITEM_DUMMY;
  size_t sent = 0;
  for (const WireElement& e : send(s, dummy)) {
    if (e.type != ELEMENT_DATA) continue;
    sent += e.payload.size();
    EXPECT_EQ(e.payload.find_first_not_of('\0'), std::string::npos) << "element at byte " << sent;
  }
  EXPECT_EQ(sent, 150000u);
}

// Readable when the manifest described it, unreadable when its turn came.
TEST_F(SendStreamTest, AnUnreadableFileIsAbortedWithItsReason) {
  RUN_AS_UNPRIVILEGED_USER();
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  std::string locked = dir_.write("locked.bin", "secret").string();
  file_item* item = item_for(locked, 9);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  std::vector<WireElement> wire = send(s, item);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[1].type, ELEMENT_ABORT);
  EXPECT_EQ(wire[1].text().rfind("9 Unable to open source file " + locked + ": ", 0), 0u)
      << wire[1].text();
  EXPECT_TRUE(sinks_.raised(STREAM_MSG_OPEN_FAILED));
  EXPECT_TRUE(wait_until([&] {
    session_data_lock(s);
    bool waiting = s->streams[1].state == STREAM_WAITING_ABORT_ACK;
    session_data_unlock(s);
    return waiting;
  }));
  session_data_lock(s);
  EXPECT_TRUE(item->flags & FILE_ITEM_PERMISSION_ERROR);
  // Acknowledged, it is not sent again, in this attempt or a later one: it
  // goes to the restart list as a file that cannot be read.
  stream_cleanup(&s->streams[1], 1);
  session_data_unlock(s);
  session_lists_lock(s);
  EXPECT_EQ(s->send.head, nullptr);
  ASSERT_EQ(s->restart_head, item);
  EXPECT_EQ(item->disposition, FILE_UNREADABLE);
  session_lists_unlock(s);
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_failed, 1);
  EXPECT_EQ(stats.files_unreadable, 1);
  EXPECT_EQ(stats.permission_errors, 1);
  EXPECT_EQ(sinks_.messages_with(FILE_LIST_MSG_RETRIES_EXHAUSTED).size(), 0u);
}

// A read of an open file that fails: xvq_read fails with this errno.
int g_read_error = 0;
ssize_t failing_read(void*, int, void*, size_t) {
  errno = g_read_error;
  return -1;
}

// An open file whose read fails is aborted: for a cause that lasts it is
// named for what happened (it was open and being sent) and not sent again;
// for one that passes it goes back to be sent again, nothing said.
TEST_F(SendStreamTest, AFileThatCannotBeReadOnceOpenIsNamedForWhatHappened) {
  struct Case {
    int error;
    bool lasts;
  } const cases[] = {{EIO, true}, {EACCES, true}, {ENOMEM, false}};
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  const std::string path = dir_.write("open.bin", "bytes that never come").string();
  session_data_lock(s);
  const xvq_read_fn reads = s->io.xvq_read;
  session_data_unlock(s);
  uint32_t sequence = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.error));
    sinks_.clear();
    g_read_error = c.error;
    session_data_lock(s);
    s->io.xvq_read = failing_read;
    session_data_unlock(s);
    file_item* item = item_for(path, ++sequence);
    std::vector<WireElement> wire = send(s, item);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1].type, ELEMENT_ABORT);
    EXPECT_EQ(wire[1].text().rfind(std::to_string(sequence) + " Error reading file '" + path + "': ", 0), 0u)
        << wire[1].text();
    EXPECT_FALSE(sinks_.raised(STREAM_MSG_OPEN_FAILED)) << "the file was open";
    std::vector<std::string> said = sinks_.messages_with(STREAM_MSG_READ_FAILED);
    if (c.lasts) {
      ASSERT_EQ(said.size(), 1u) << sinks_.all();
      EXPECT_NE(said[0].find("name=" + path), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("err=" + std::string(strerror(c.error))), std::string::npos) << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << sinks_.all();
    }
    ASSERT_TRUE(wait_until([&] {
      session_data_lock(s);
      bool waiting = s->streams[1].state == STREAM_WAITING_ABORT_ACK;
      session_data_unlock(s);
      return waiting;
    }));
    session_data_lock(s);
    s->io.xvq_read = reads;
    // Acknowledged: one that lasts is done with; one that passes goes back
    // to be sent (the last case, so that its sending disturbs no other).
    stream_cleanup(&s->streams[1], 1);
    session_data_unlock(s);
    session_lists_lock(s);
    EXPECT_EQ(item->disposition == FILE_UNREADABLE, c.lasts);
    session_lists_unlock(s);
  }
}

TEST_F(SendStreamTest, ASymbolicLinkIsNeverSentAsAnEmptyFile) {
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  file_item* link = file_item_new((dir_ / "link").c_str(), 6, nullptr);
  link->descriptor->mode = 0120777;
  std::vector<WireElement> wire = send(s, link);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[1].type, ELEMENT_ABORT);
  EXPECT_TRUE(sinks_.raised(STREAM_MSG_NOT_TRANSFERABLE));
  EXPECT_FALSE(sinks_.traced("Opening file"));
}

}  // namespace
}  // namespace channel_test
