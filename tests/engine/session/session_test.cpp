// The session's core on a created session: state changes and their
// notifications, the file-I/O table, the default verdict, loading the CA
// certificate and closing a channel that left a partly read line behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/channel.h"
#include "engine/session/session_record.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/wait.h"

namespace session_test {
namespace {

using brevanto::test::wait_until;

// ---- State, setters ----

struct StateRecorder {
  // Guards seen, which the notification thread appends to while the test thread polls size().
  std::mutex mutex;
  // Pairs of notification type and payload. The payload pointer carries the state number itself
  // and must not be followed.
  std::vector<std::pair<int, intptr_t>> seen;
  // Static, so that it fits the plain function pointer in client_context. It finds its recorder
  // through client->user, which therefore has to be set before the session notifies.
  static void callback(client_context* client, int type, void* payload) {
    auto* self = static_cast<StateRecorder*>(client->user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->seen.push_back({type, reinterpret_cast<intptr_t>(payload)});
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

// Three calls give two notifications: the repeated state is dropped, while 9, which has no name,
// is still stored, traced as unknown and posted. The initializing state arrives as payload 1.
TEST_F(SessionTest, StateChangesAreTracedAndNotifiedOnce) {
  StateRecorder recorder;
  client_.user = &recorder;
  client_.callback = &StateRecorder::callback;
  session* s = create();
  ASSERT_NE(s, nullptr);
  session_set_state(s, SESSION_STATE_INITIALIZING);
  session_set_state(s, SESSION_STATE_INITIALIZING);  // no change: nothing posted
  session_set_state(s, 9);
  // Notifications come from another thread, so their number has to be waited for. A surplus one
  // passes here and is caught by the exact count after terminate().
  ASSERT_TRUE(wait_until([&] { return recorder.size() >= 2; }));
  EXPECT_EQ(s->state, 9);
  EXPECT_TRUE(capture_.traced("The session state is now: initializing\n"));
  EXPECT_TRUE(capture_.traced("The session state is now: unknown\n"));
  // The notification thread ends with the session, before the recorder goes.
  terminate();
  // Read without the mutex, since the thread that wrote to it has ended.
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.seen[0], std::make_pair(0, intptr_t{1}));
  EXPECT_EQ(recorder.seen[1], std::make_pair(0, intptr_t{9}));
}

// Counts its calls in the atomic passed as context and ignores the handle, so the test can call it
// with -1 and close nothing.
int counting_close(void* context, int) {
  ++*static_cast<std::atomic<int>*>(context);
  return 0;
}

TEST_F(SessionTest, FileIoOpsChangeOnlyWhileIdle) {
  session* s = create();
  ASSERT_NE(s, nullptr);
  std::atomic<int> closes{0};
  jhx_file_io_interface table;
  io_ops_init_default(&table, &closes);
  // Has to follow io_ops_init_default, which fills in the default close and would overwrite this
  // one.
  table.xvq_close = counting_close;
  session_set_file_io_ops(s, &table);
  EXPECT_EQ(s->io.context, &closes);
  s->io.xvq_close(s->io.context, -1);
  EXPECT_EQ(closes.load(), 1);

  session_set_state(s, SESSION_STATE_ACTIVE);
  jhx_file_io_interface later;
  io_ops_init_default(&later, nullptr);
  // This table differs from the first in both context and close function, so the two checks below
  // would each show it if the active session had taken it.
  session_set_file_io_ops(s, &later);
  EXPECT_EQ(s->io.context, &closes);
  EXPECT_EQ(s->io.xvq_close, counting_close);
}

TEST_F(SessionTest, DefaultFileIoReachesTheFileSystem) {
  jhx_file_io_interface io;
  io_ops_init_default(&io, nullptr);
  std::string path = (dir_ / "io.bin").string();
  int handle = io.xvq_open_function(io.context, path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(io.xvq_write(io.context, handle, "0123456789", 10), 10);
  // Offsets and sizes are doubles. Offset 4 of "0123456789" is the digit 4, so the three bytes
  // read next are "456".
  EXPECT_EQ(io.xvq_set_file_pointer(io.context, handle, 4.0, nullptr), 4.0);
  // Zeroed and longer than the read, so that the three bytes end in a null for the string
  // comparison.
  char buffer[8] = {};
  EXPECT_EQ(io.xvq_read(io.context, handle, buffer, 3), 3);
  EXPECT_STREQ(buffer, "456");
  EXPECT_EQ(io.xvq_truncate(io.context, handle, 6.0), 0);
  EXPECT_EQ(io.xvq_close(io.context, handle), 0);
  // xvq_fstat takes a path, not a handle, so it works after the close. The size is 6 because the
  // truncation cut the ten bytes written.
  xvq_stat status;
  ASSERT_EQ(io.xvq_fstat(io.context, path.c_str(), &status), 0);
  EXPECT_EQ(status.size, 6.0);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions passed to the open call.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// ---- Default verdict ----

struct VerdictCase {
  const char* what;
  // File type and permissions of the offered entry. Its size and time are the same in each row:
  // 100 and 5000, passed by the test.
  uint32_t mode;
  bool target_exists;
  uint16_t target_mode;
  double target_size;
  int64_t target_time;
  // 1 leaves the entry out, 2 takes it.
  int verdict;
  unsigned int message;  // 0: none
  // A null pointer means that no trace line is checked.
  const char* trace;
};

// Makes gtest print a failing row by its description instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.what; }

// gtest builds the fixture anew for each row, so no row sees the session or the messages of
// another.
class SessionVerdictTest : public SessionTest, public ::testing::WithParamInterface<VerdictCase> {};

// Special files give 1 with a message. A directory is left out only if a directory is there
// already, and a regular file only if a regular file of equal size and time is. Permissions do not
// count: 0644 against 0600, both with size 100 and time 5000, still gives 1.
TEST_P(SessionVerdictTest, DefaultVerdictFollowsTypeSizeAndTime) {
  const VerdictCase& c = GetParam();
  session* s = create();
  ASSERT_NE(s, nullptr);
  xvq_stat target{};
  target.mode = c.target_mode;
  target.size = c.target_size;
  target.modification_time = c.target_time;
  // Starts at 0, the value also expected afterwards when no message is raised; a refused special
  // file turns it into 4.
  int disposition = 0;
  EXPECT_EQ(
      session_verdict_for(s, "in/f", c.mode, 100.0, 5000, c.target_exists, &target, &disposition),
      c.verdict);
  std::vector<Message> messages = capture_.messages();
  if (c.message) {
    // The recorder has run since the session was created, so this also requires that creation
    // raised nothing.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, c.message);
    EXPECT_EQ(messages[0].text, "file='in/f'");
    EXPECT_EQ(disposition, 4);
  } else {
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(disposition, 0);
  }
  if (c.trace) {
    EXPECT_TRUE(capture_.traced(c.trace)) << c.trace;
  }
}

// The last two rows each change one value of the equal file, the size to 99 or the time to 5001,
// to show that either difference alone is enough to take it.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, SessionVerdictTest,
    ::testing::Values(
        VerdictCase{"fifo", S_IFIFO | 0644, false, 0, 0, 0, 1, 41122, nullptr},
        VerdictCase{"character device", S_IFCHR | 0644, false, 0, 0, 0, 1, 41120, nullptr},
        VerdictCase{"block device", S_IFBLK | 0644, false, 0, 0, 0, 1, 41121, nullptr},
        VerdictCase{"symbolic link", S_IFLNK | 0777, false, 0, 0, 0, 1, 41119, nullptr},
        VerdictCase{"socket", S_IFSOCK | 0777, false, 0, 0, 0, 1, 41123, nullptr},
        VerdictCase{"directory present", S_IFDIR | 0755, true, S_IFDIR | 0755, 0, 0, 1, 0,
                    "\tNo, directory already exists on this target\n"},
        VerdictCase{"directory over a file", S_IFDIR | 0755, true, S_IFREG | 0644, 0, 0, 2, 0,
                    nullptr},
        VerdictCase{"directory missing", S_IFDIR | 0755, false, 0, 0, 0, 2, 0,
                    "\tYes, the directory does not exist here.\n"},
        VerdictCase{"file missing", S_IFREG | 0644, false, 0, 0, 0, 2, 0,
                    "\tYes, the file does not exist on this target\n"},
        VerdictCase{"file over a directory", S_IFREG | 0644, true, S_IFDIR | 0755, 0, 0, 2, 0,
                    "\tYes - target is not a regular file or a directory\n"},
        VerdictCase{"file equal", S_IFREG | 0644, true, S_IFREG | 0600, 100.0, 5000, 1, 0,
                    "\tNo - timestamps and sizes match\n"},
        VerdictCase{"file of another size", S_IFREG | 0644, true, S_IFREG | 0644, 99.0, 5000, 2, 0,
                    "\tYes - timestamps or sizes don't match\n"},
        VerdictCase{"file of another time", S_IFREG | 0644, true, S_IFREG | 0644, 100.0, 5001, 2, 0,
                    "\tYes - timestamps or sizes don't match\n"}));

// ---- Certificate and channels ----

TEST_F(SessionTest, LoadingWithoutTheCertificatePropertyRaises41100) {
  // The fixture's constructor sets no certificate property, so the load returns 0 and raises its
  // single message.
  session* s = create();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(session_load_ca_certificate(s), 0);
  ASSERT_EQ(capture_.messages().size(), 1u);
  EXPECT_EQ(capture_.messages()[0].id, 41100u);
}

TEST_F(SessionTest, APartlyReadDataLineIsFreedWhenItsChannelClosedFirst) {
  // The end of a transfer closes the data channel under the control lock and
  // cannot give back a data line read in part; termination then finds the
  // line without its channel. The leak check of the run shows a record left.
  session* s = create();
  ASSERT_NE(s, nullptr);
  s->data_channel =
      channel_create("data", "srv.example.test", 1, 0, s->ssl_context, nullptr, nullptr, s->sinks);
  ASSERT_NE(s->data_channel, nullptr);
  // From here the session holds a record obtained from the channel, as if a line had been read
  // only in part.
  s->data_partial = channel_line_record_get(s->data_channel);
  ASSERT_NE(s->data_partial, nullptr);
  // The close is entered and left with the lock held; the unlock and lock functions passed along
  // let it release the lock in between.
  session_control_lock(s);
  session_close_channel(s, &s->data_channel, nullptr, session_control_unlock, session_control_lock);
  session_control_unlock(s);
  // The close above was given a null pointer in place of the partial line, so it left the record
  // alone.
  EXPECT_NE(s->data_partial, nullptr);
  // The second close runs under the data lock and gets the address of data_partial. Though the
  // channel is closed already, it must still free the record and clear the pointer.
  session_data_lock(s);
  session_close_channel(s, &s->data_channel, &s->data_partial, session_data_unlock, session_data_lock);
  EXPECT_EQ(s->data_partial, nullptr);
  session_data_unlock(s);
}

}  // namespace
}  // namespace session_test
