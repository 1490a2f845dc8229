// An upload ends whatever order the end of its manifest and the server's
// answers come in. Against the real brevanto-transfer-server a tree it holds
// already is uploaded again, with the engine's manifest thread held at a
// point of its end until every answer has been taken: the transfer must end,
// and the server must hear its end.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/engine/session/agent_fixture.h"

namespace agent_test {
namespace {

// Both sides put 50 descriptors or answers in one element: a folder of 49
// files is answered whole before the engine ends its manifest.
constexpr int kFilesOfOneElement = 49;

// The last answers come after the terminator went out, before the manifest
// is marked complete; or every answer comes before the manifest's end, with
// or without a file still being sent, or with an entry counted missing by the
// walk and never described.
struct EndOrder {
  const char* shows;    // the test's name
  const char* hold_at;  // the trace line the manifest thread is held at
  int files;            // in one folder
  bool one_changed;     // one file differs from the stored one and is sent again
  bool pipe;            // the folder also holds a pipe, which is not sent
};

class UploadEndTest : public AgentFixture, public ::testing::WithParamInterface<EndOrder> {
 protected:
  static void SetUpTestSuite() {
    AgentFixture::SetUpTestSuite();
    server_ = new TransferServerFixture();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    AgentFixture::TearDownTestSuite();
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  int verify_count() {
    session_lists_lock(session_);
    int count = session_->verify.count;
    session_lists_unlock(session_);
    return count;
  }
  // Connects and starts the upload of folder into the user's "in".
  bool start_upload(const std::filesystem::path& folder) {
    copy_engine_properties_ = true;  // the file list travels in the parameters
    set("files", folder.string());
    set("destination_dir", "/in");
    if (!connect(*server_, CHANNEL_ENCRYPT_STRONG)) return false;
    start_transfer();
    return true;
  }

  static TransferServerFixture* server_;
};

TransferServerFixture* UploadEndTest::server_ = nullptr;

TEST_P(UploadEndTest, ATreeUploadedAgainEndsWhateverOrderTheAnswersComeIn) {
  const EndOrder& c = GetParam();
  const std::string name = "tree" + std::to_string(c.files) + (c.one_changed ? "c" : "");
  const std::filesystem::path folder = dir_->path() / name;
  std::filesystem::create_directories(folder);
  for (int i = 0; i < c.files; ++i) write(folder / ("f" + std::to_string(i)), "stored " + name);
  if (c.pipe) ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  // A pipe asked for with its folder is one of the files, missing.
  const int expected_code = c.pipe ? SESSION_EXIT_MISSING_FILE : 0;
  ASSERT_TRUE(start_upload(folder)) << recorder_.all();
  ASSERT_EQ(completion(), expected_code) << recorder_.all();

  // Sent again at a pace that keeps it going well past the manifest's end.
  const std::string changed(64000, 'c');
  if (c.one_changed) {
    write(folder / "f0", changed);
    set("bandwidth_throttle", "32000");
  }
  const int ended_before = occurrences(server_->log(), "command: postpackage normal");
  recorder_.reset();
  recorder_.hold_at(c.hold_at);
  ASSERT_TRUE(start_upload(folder)) << recorder_.all();
  const bool held = recorder_.wait_held();
  // Every item is answered while the manifest thread stands still.
  const bool answered = held && wait_until([&] { return verify_count() == 0; });
  recorder_.release();
  set("bandwidth_throttle", std::nullopt);
  ASSERT_TRUE(held) << recorder_.all();
  EXPECT_TRUE(answered) << recorder_.all();
  std::optional<int> code = completion();
  ASSERT_TRUE(code.has_value()) << "the upload did not end\n" << recorder_.all();
  EXPECT_EQ(*code, expected_code) << recorder_.all();

  session_stats stats;
  session_get_stats(session_, &stats);
  const int sent = c.one_changed ? 1 : 0;
  EXPECT_EQ(stats.files_transferred, sent);
  EXPECT_EQ(stats.files_skipped, c.files - sent);
  EXPECT_EQ(stats.dirs_skipped, 1);
  EXPECT_EQ(stats.files_missing, c.pipe ? 1 : 0);
  const std::string stored =
      brevanto::test::TempDir::read(server_->storage_root() / "alice" / "in" / name / "f0");
  EXPECT_TRUE(stored == (c.one_changed ? changed : "stored " + name))
      << "f0 is stored with " << stored.size() << " bytes";
  // The server heard the transfer's end, not only its connections closing.
  EXPECT_TRUE(wait_until([&] {
    return occurrences(server_->log(), "command: postpackage normal") == ended_before + 1;
  })) << server_->log();
}

const EndOrder kOrders[] = {
    {"AnswersAfterTheTerminator", "The manifest stream 0 sent its terminator", 20, false, false},
    {"AnswersBeforeTheEnd", "Ending the manifest of stream 0", kFilesOfOneElement, false, false},
    {"AnswersBeforeTheEndWithAFileInFlight", "Ending the manifest of stream 0", kFilesOfOneElement,
     true, false},
    {"AnswersBeforeTheEndWithAPipeLeftOut", "Ending the manifest of stream 0", kFilesOfOneElement,
     false, true},
};

std::string order_name(const ::testing::TestParamInfo<EndOrder>& info) { return info.param.shows; }

INSTANTIATE_TEST_SUITE_P(Orders, UploadEndTest, ::testing::ValuesIn(kOrders), order_name);

}  // namespace
}  // namespace agent_test
