// The manifest stream of an upload, read off a real data channel: which
// entries of the file list become descriptors, with which sequence numbers
// and target names, and how the manifest ends.

#include "engine/session/manifest_stream.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/file_list.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_control.h"
#include "engine/wire/manifest_element.h"
#include "tests/engine/session/data_channel_fixture.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace channel_test {
namespace {

struct Described {
  std::string path;
  uint32_t sequence;
  double size;
  bool operator<(const Described& other) const { return sequence < other.sequence; }
};

class ManifestStreamTest : public DataChannelFixture {
 protected:
  // Starts the manifest stream and decodes what it sends on stream 0 until
  // its terminator, or until the stream ends without one. A session that
  // ended is terminated once the stream is through, unless `keep`.
  void run(session* s, bool keep = false) {
    driver_.post([this](PeerConnection& c) {
      manifest_context* decoder = manifest_context_create(nullptr, 0, 50, MANIFEST_CHECK_FLUSHES);
      for (;;) {
        std::optional<WireElement> e = read_element(c);
        if (!e) break;
        types_.push_back(e->type);
        if (e->type == ELEMENT_MANIFEST_INFORMATION) {
          data_element element{};
          memcpy(element.bytes + DATA_ELEMENT_HEADER_SIZE, e->payload.data(), e->payload.size());
          element.payload_length = (int)e->payload.size();
          manifest_decode_descriptors(decoder, &element, &ManifestStreamTest::on_item, this);
        }
        if (e->type == ELEMENT_MANIFEST_TERMINATOR) {
          manifest_decode_descriptors(decoder, nullptr, &ManifestStreamTest::on_item, this);
          break;
        }
      }
      manifest_context_free(decoder);
      return true;
    });
    ASSERT_EQ(manifest_stream_start(s), 1);
    ASSERT_TRUE(wait_until(
        [&] { return sinks_.count("The manifest stream 0 work thread terminates") > 0; }));
    // A manifest that ends the transfer has no terminator: the peer reads
    // until the session closes the channel.
    if (session_terminating(s)) {
      ended_with_code_ = completion_code(s);
      if (keep) return;
      terminate();
    }
    ASSERT_TRUE(driver_.call([](PeerConnection&) { return true; }));
    std::sort(described_.begin(), described_.end());
  }
  static int on_item(void* context, file_item* item) {
    auto* self = static_cast<ManifestStreamTest*>(context);
    self->described_.push_back({item->descriptor->path, item->sequence, item->descriptor->size});
    file_item_free(item);
    return 1;
  }
  // Files of 5 bytes an earlier attempt left on its restart list, in order.
  static void save_files(session* s, const std::vector<std::string>& paths, int disposition) {
    for (uint32_t i = 0; i < paths.size(); ++i) {
      file_item* item = file_item_new(paths[i].c_str(), i, nullptr);
      item->disposition = (unsigned char)disposition;
      item->descriptor->mode = 0100644;
      item->descriptor->size = 5;
      restart_list_add(s, item);
    }
  }
  int completion_code(session* s) {
    session_control_lock(s);
    int code = s->completion_code;
    session_control_unlock(s);
    return code;
  }

  std::vector<int> types_;
  std::vector<Described> described_;
  int ended_with_code_ = -1;  // the completion code when the manifest ended the transfer
};

TEST_F(ManifestStreamTest, FileListEntriesBecomeNumberedDescriptors) {
  std::string file = dir_.write("src/file.bin", std::string(10, 'f')).string();
  dir_.write("src/tree/a.txt", "aa");
  std::string tree = (dir_ / "src/tree").string();
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink(file.c_str(), (tree + "/link").c_str()), 0);
  set("files", file + "\\\\n" + tree + "\\\\n/dev/null/150000\\\\n/dev/null/lots");
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  run(s);
  ASSERT_EQ(types_.front(), ELEMENT_ACTIVATE_MANIFEST);
  ASSERT_EQ(types_.back(), ELEMENT_MANIFEST_TERMINATOR);
  // Target names travel in place of the paths: the last component in path mode.
  std::vector<std::pair<std::string, uint32_t>> expected = {
      {"file.bin", 0}, {"tree", 1}, {"tree/a.txt", 2}, {"150000", 3}};
  ASSERT_EQ(described_.size(), expected.size()) << sinks_.all();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(described_[i].path, expected[i].first);
    EXPECT_EQ(described_[i].sequence, expected[i].second);
  }
  EXPECT_EQ(described_[3].size, 150000);
  EXPECT_TRUE(sinks_.raised(MANIFEST_STREAM_MSG_BAD_DUMMY_SIZE));
  // The pipe and the link are reported, not described.
  EXPECT_EQ(sinks_.messages_with(STREAM_MSG_NOT_TRANSFERABLE).size(), 2u);
  session_lists_lock(s);
  EXPECT_EQ(s->verify.count, 4);
  file_item* dummy = s->verify.tail;
  EXPECT_TRUE(dummy->flags & FILE_ITEM_DUMMY);
  session_lists_unlock(s);
  session_stats_lock(s);
  EXPECT_EQ(s->stats.bytes_to_transfer, 10 + 2 + 150000);
  // The pipe and the link were asked for with their folder: counted, as missing.
  EXPECT_EQ(s->stats.files_to_transfer, 3 + 2);
  EXPECT_EQ(s->stats.files_missing, 2);
  EXPECT_EQ(s->stats.dirs_to_transfer, 1);
  session_stats_unlock(s);
  EXPECT_EQ(completion_code(s), 0);
}

TEST_F(ManifestStreamTest, LinksAreDescribedWhenFollowSymlinksAllowsIt) {
  std::string file = dir_.write("src/file.bin", "12345").string();
  std::string link = (dir_ / "src/link").string();
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  set("files", link);
  set("follow_symlinks", "yes");
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  run(s);
  ASSERT_EQ(described_.size(), 1u);
  EXPECT_EQ(described_[0].path, "link");
  EXPECT_EQ(described_[0].size, 5);
}

struct EndCase {
  const char* shows;
  const char* file;  // in the temporary folder; "" for an empty list
  int code;
  unsigned message;
};

class ManifestEndTest : public ManifestStreamTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ManifestEndTest, EndsTheTransferWithoutATerminatorWhenNothingIsDescribed) {
  const EndCase& c = GetParam();
  set("files", c.file[0] ? (dir_ / c.file).string() : "");
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  run(s);
  EXPECT_EQ(ended_with_code_, c.code);
  EXPECT_TRUE(described_.empty());
  // Whether the announcement left before the channel was shut is a race; a
  // descriptor or a terminator never leaves.
  for (int type : types_) EXPECT_EQ(type, ELEMENT_ACTIVATE_MANIFEST);
  if (c.message) {
    EXPECT_TRUE(sinks_.raised(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ManifestEndTest,
    ::testing::Values(EndCase{"a file that is not there", "missing", 17, MANIFEST_STREAM_MSG_MISSING_FILE},
                      EndCase{"nothing to send", "", 0, 0}));

int reject_b(session*, const char* path, const xvq_stat*) { return strstr(path, "b.bin") == nullptr; }

TEST_F(ManifestStreamTest, AFilteredFileStillUsesItsSequenceNumber) {
  std::string files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    files += dir_.write(name, "x").string() + "\\\\n";
  set("files", files);
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  session_set_file_filter_callback(s, reject_b);
  ASSERT_TRUE(activate(s));
  run(s);
  ASSERT_EQ(described_.size(), 2u);
  EXPECT_EQ(described_[0].path, "a.bin");
  EXPECT_EQ(described_[1].path, "c.bin");
  EXPECT_EQ(described_[1].sequence, 2u);
}

TEST_F(ManifestStreamTest, SavedItemsAreCountedOrDescribedAgain) {
  set("files", "ignored while saved items exist");
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  auto saved = [](const char* path, int disposition, uint32_t mode, double size, uint32_t seq) {
    file_item* item = file_item_new(path, seq, nullptr);
    item->disposition = (unsigned char)disposition;
    item->descriptor->mode = mode;
    item->descriptor->size = size;
    return item;
  };
  file_item* done = saved("/src/done.bin", FILE_DONE, 0100644, 7, 0);
  file_item* again = saved("/src/again.bin", FILE_TRANSFER, 0100644, 9, 1);
  file_item* folder = saved("/src/folder", FILE_DONE, 040755, 0, 2);
  file_item* locked = saved("/src/locked", FILE_UNREADABLE, 040000, 0, 0);
  done->next = again;
  again->next = folder;
  folder->next = locked;
  s->restart_head = done;
  s->restart_tail = locked;
  ASSERT_TRUE(activate(s));
  run(s);
  ASSERT_EQ(described_.size(), 1u);
  EXPECT_EQ(described_[0].path, "/src/again.bin");
  EXPECT_EQ(described_[0].sequence, 1u);
  session_lists_lock(s);
  ASSERT_EQ(s->verify.count, 1);
  EXPECT_EQ(s->verify.head->previous_attempts, 1u);
  ASSERT_NE(s->restart_head, nullptr);
  EXPECT_STREQ(s->restart_head->descriptor->path, "/src/done.bin");
  ASSERT_NE(s->restart_head->next, nullptr);
  EXPECT_STREQ(s->restart_head->next->descriptor->path, "/src/locked")
      << "a finished directory is dropped, an unreadable one kept";
  EXPECT_EQ(s->restart_head->next->next, nullptr);
  session_lists_unlock(s);
  session_stats_lock(s);
  EXPECT_EQ(s->stats.files_transferred, 1);
  EXPECT_EQ(s->stats.files_failed, 1);
  EXPECT_EQ(s->stats.files_to_transfer, 3);
  EXPECT_EQ(s->stats.bytes_to_transfer, 7 + 9);
  EXPECT_EQ(s->stats.file_bytes_skipped, 7);
  session_stats_unlock(s);
}

// The server goes away while the folder is walked: the session ends at the
// third file, and the walk with it.
int end_at_third_file(session* s, const char* path, const xvq_stat*) {
  if (strstr(path, "f3") != nullptr) session_fail(s, SESSION_EXIT_COMMUNICATION);
  return 1;
}

// The items of a walk cut short are only some of the files asked for: the
// manifest is not complete, so that no restart list is taken from them and
// the next attempt walks the file list again rather than send those alone.
TEST_F(ManifestStreamTest, AWalkCutShortByTheSessionsEndLeavesTheManifestIncomplete) {
  for (int i = 1; i <= 6; ++i) dir_.write("src/tree/f" + std::to_string(i), "x");
  set("files", (dir_ / "src/tree").string());
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  session_set_file_filter_callback(s, end_at_third_file);
  ASSERT_TRUE(activate(s));
  run(s, true);
  EXPECT_EQ(ended_with_code_, SESSION_EXIT_COMMUNICATION);
  EXPECT_EQ(session_manifest_complete(s), 0);
  session_control_lock(s);
  s->ended = 1;
  session_control_unlock(s);
  EXPECT_EQ(session_get_restart_list(s), nullptr);
}

// The server goes away as a listed file is looked at: the session ends
// with the lost connection before the file's descriptor can go out.
int lose_the_server(session* s, const char*, const xvq_stat*) {
  session_fail(s, SESSION_EXIT_CONNECTION);
  return 1;
}

// A manifest that cannot go on because its session ended names no cause of
// its own: the lost connection is what happened, not a lack of memory.
TEST_F(ManifestStreamTest, AManifestCutShortByALostServerClaimsNoLackOfMemory) {
  dir_.write("src/one.txt", "x");
  set("files", (dir_ / "src/one.txt").string());
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  session_set_file_filter_callback(s, lose_the_server);
  ASSERT_TRUE(activate(s));
  run(s);
  EXPECT_EQ(ended_with_code_, SESSION_EXIT_CONNECTION);
  EXPECT_FALSE(sinks_.raised(MANIFEST_MSG_NO_MEMORY)) << sinks_.all();
  EXPECT_TRUE(described_.empty());
}

// What cannot be read inside a sent tree is named by its own path and
// counted as a failed file; the walk goes on, so every readable file is
// described, and a later attempt counts the same names failed again.
TEST_F(ManifestStreamTest, WhatCannotBeReadInATreeIsNamedAndTheRestIsDescribed) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("src/tree/a/one.txt", "a");
  dir_.write("src/tree/locked/hidden.txt", "h");
  dir_.write("src/tree/listed/unseen.txt", "u");
  dir_.write("src/tree/z/two.txt", "z");
  const std::string locked = (dir_ / "src/tree/locked").string();
  const std::string listed = (dir_ / "src/tree/listed").string();
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(listed.c_str(), 0600), 0);  // listed, but its entries cannot be looked at
  set("files", (dir_ / "src/tree").string());
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  run(s);
  chmod(locked.c_str(), 0700);
  chmod(listed.c_str(), 0700);
  std::vector<std::string> files;
  for (const Described& d : described_) {
    EXPECT_EQ(d.path.find("hidden"), std::string::npos) << d.path;
    EXPECT_EQ(d.path.find("unseen"), std::string::npos) << d.path;
    if (d.path.find(".txt") != std::string::npos) files.push_back(d.path);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"tree/a/one.txt", "tree/z/two.txt"}));
  auto raised = sinks_.messages_with(STREAM_MSG_OPEN_FAILED);
  // By the names: a message begins with its time, and the two may lie on
  // either side of a second.
  const auto name_of = [](const std::string& m) {
    return m.substr(std::min(m.find("name="), m.size()));
  };
  const auto by_name = [&](const std::string& a, const std::string& b) {
    return name_of(a) < name_of(b);
  };
  ASSERT_EQ(raised.size(), 2u) << sinks_.all();
  std::sort(raised.begin(), raised.end(), by_name);
  EXPECT_NE(raised[0].find("name=" + listed + "/unseen.txt"), std::string::npos) << raised[0];
  EXPECT_NE(raised[1].find("name=" + locked), std::string::npos) << raised[1];
  EXPECT_EQ(raised[1].find("name=" + locked + "/"), std::string::npos) << raised[1];
  for (const std::string& text : raised)
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  session_stats_lock(s);
  EXPECT_EQ(s->stats.files_failed, 2);
  EXPECT_EQ(s->stats.files_missing, 0);
  session_stats_unlock(s);
  session_lists_lock(s);
  int unreadable = 0;
  for (const file_item* item = s->restart_head; item; item = item->next)
    unreadable += item->disposition == FILE_UNREADABLE;
  session_lists_unlock(s);
  EXPECT_EQ(unreadable, 2);
}

// A restarted transfer cut short before its saved items were all described
// keeps every one of them on the restart list for the next attempt.
TEST_F(ManifestStreamTest, ASavedListCutShortKeepsEveryItemForTheNextAttempt) {
  set("files", "ignored while saved items exist");
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  const std::vector<std::string> paths = {"/src/a.bin", "/src/b.bin", "/src/c.bin"};
  save_files(s, paths, FILE_TRANSFER);
  ASSERT_TRUE(activate(s));
  session_fail(s, SESSION_EXIT_COMMUNICATION);  // before the list is looked at
  run(s, true);
  EXPECT_EQ(session_manifest_complete(s), 1);
  std::vector<std::string> kept;
  session_lists_lock(s);
  for (file_item* item = s->restart_head; item != nullptr; item = item->next)
    kept.push_back(item->descriptor->path);
  session_lists_unlock(s);
  EXPECT_EQ(kept, paths);
}

// A restarted upload with nothing left to send ends as its manifest thread
// finishes, and its end may come from elsewhere just then (the server going
// away). Its restart list is whole all the same: read once the transfer has
// ended, it is handed back, not lost to the thread still saying so, or the
// attempt would count nothing it did and the next one would walk again.
TEST_F(ManifestStreamTest, ARestartListReadAsTheManifestThreadFinishesIsHandedBack) {
  set("files", "ignored while saved items exist");
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  const std::vector<std::string> paths = {"/src/a.bin", "/src/b.bin"};
  save_files(s, paths, FILE_DONE);
  driver_.post([](PeerConnection& c) {
    while (read_element(c)) {
    }
    return true;
  });
  sinks_.hold_at("Ending the manifest of stream 0 after 0 described items");
  ASSERT_TRUE(activate(s));
  ASSERT_EQ(manifest_stream_start(s), 1);
  ASSERT_TRUE(sinks_.wait_held()) << sinks_.all();
  session_fail(s, SESSION_EXIT_COMMUNICATION);

  brevanto::test::Latch read;
  file_item* list = nullptr;
  std::thread reader([&] {
    list = session_get_restart_list(s);
    read.open();
  });
  // The reader is given its chance to read while the thread is held: it
  // must wait for it rather than find the manifest unfinished.
  EXPECT_FALSE(read.wait(std::chrono::milliseconds(1000)))
      << "read before the manifest thread ended";
  sinks_.release();
  reader.join();
  std::vector<std::string> handed;
  for (file_item* item = list; item != nullptr; item = item->next)
    handed.push_back(item->descriptor->path);
  EXPECT_EQ(handed, paths) << sinks_.all();
  session_finalize_stats(s, list);
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_transferred, 2);
  terminate();  // the list is the caller's now
  file_item_list_free(list);
}

}  // namespace
}  // namespace channel_test

namespace channel_test {
namespace {

struct WaitCase {
  const char* value;
  int pauses;  // "Pausing" lines for one generated entry
};

class GenerateWaitTest : public ManifestStreamTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(GenerateWaitTest, PausesAfterEachEntryAsTheVariableSays) {
  env_.set(MANIFEST_GENERATE_WAIT_ENV, GetParam().value);
  set("files", dir_.write("one.bin", "1").string());
  session* s = connected("send");
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(activate(s));
  run(s);
  EXPECT_EQ(sinks_.count("Pausing for a 1 second period"), GetParam().pauses);
}

// A value that is not a number counts as one second; 0 means no pause.
INSTANTIATE_TEST_SUITE_P(Values, GenerateWaitTest,
                         ::testing::Values(WaitCase{"soon", 1}, WaitCase{"0", 0}));

}  // namespace
}  // namespace channel_test
