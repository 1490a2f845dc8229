// Per-file decisions taken while a manifest is decoded, driven directly on a
// session without channels: names made unique in flat mode, the first
// directory stripped, checkpoints consulted only for large files, the
// source's end block test, and the after-transfer calls that hand the
// unfinished files to the next attempt.

#include "engine/session/manifest_decisions.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/session/checkpoint_file.h"
#include "engine/session/element_processing.h"
#include "engine/session/file_list.h"
#include "engine/session/session_control.h"
#include "engine/wire/data_element.h"
#include "engine/wire/manifest_element.h"
#include "tests/engine/session/session_lists_fixture.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class DecisionTest : public brevanto::test::SessionListsFixture {
 protected:
  // A downloading session that answers into a manifest of stream 0; with no
  // data channel the answers go back to the pool.
  session* answering() {
    session* s = create("receive");
    if (!s) return nullptr;
    s->pool = data_element_pool_create(4, 4, sinks_.sinks());
    s->streams[0].manifest = manifest_context_create(sinks_.sinks(), 0, 0, MANIFEST_FORCE_ELEMENTS);
    s->active_manifest_stream = 0;
    return s;
  }
  // Decides a received descriptor, as the decoder hands it over.
  void receive(session* s, file_item* f) {
    session_data_lock(s);
    EXPECT_NE(manifest_descriptor_callback(s, f), 0) << sinks_.all();
    session_data_unlock(s);
  }
  // The names the files were given, waiting for their data or done, in the
  // order they came.
  std::vector<std::string> mapped_names(session* s) {
    std::map<uint32_t, std::string> names;
    for (file_item* list : {s->verify.head, s->restart_head})
      for (file_item* i = list; i; i = i->next)
        if (i->descriptor->target_name) names[i->sequence] = i->descriptor->target_name;
    std::vector<std::string> ordered;
    for (const auto& [sequence, name] : names) ordered.push_back(name);
    return ordered;
  }
  // A file header as the decoder hands it over.
  file_item* described(const std::string& path, uint32_t mode) {
    file_item* f = item(path, mode);
    f->disposition = FILE_TRANSFER;
    return f;
  }
  // A new session decides one received name as the decoder hands it over:
  // the item kept waiting for its data, or null.
  file_item* decide_alone(const char* name, uint32_t type) {
    sinks_.clear();
    terminate();
    session* s = answering();
    if (!s) return nullptr;
    file_item* f = item(name, type);
    f->disposition = FILE_TRANSFER;
    uint32_t sequence = f->sequence;
    receive(s, f);
    return waiting(s, sequence);
  }
  file_item* waiting(session* s, uint32_t sequence) {
    for (file_item* i = s->verify.head; i; i = i->next)
      if (i->sequence == sequence) return i;
    return nullptr;
  }
  std::string dest(const std::string& name) { return dir_.str() + "/" + name; }
};

// Every size a manifest carries is at most 2^53, but a server may describe
// as many such files as it likes: the one that would take the total past a
// signed 64-bit count refuses the transfer by its name, and the total stays
// what it was.
TEST_F(DecisionTest, ATotalPastWhatTheStatisticsCountRefusesTheTransfer) {
  session* s = answering();
  ASSERT_NE(s, nullptr);
  // As the decoder hands a file header over.
  auto described = [&](const std::string& name) {
    file_item* f = item(name, 0100644, (double)MANIFEST_SIZE_MAX);
    f->disposition = FILE_TRANSFER;
    return f;
  };
  const int fit = (int)(INT64_MAX / MANIFEST_SIZE_MAX);  // 1023
  for (int i = 0; i < fit; ++i) receive(s, described("f" + std::to_string(i)));
  session_stats_lock(s);
  const int64_t counted = s->stats.bytes_to_transfer;
  session_stats_unlock(s);
  EXPECT_EQ(counted, (int64_t)fit * MANIFEST_SIZE_MAX);
  session_data_lock(s);
  EXPECT_EQ(manifest_descriptor_callback(s, described("one-too-many")), 0);
  session_data_unlock(s);
  EXPECT_TRUE(sinks_.raised(DECISION_MSG_TOTAL_TOO_LARGE, "name='" + dest("one-too-many") + "' server=''"))
      << sinks_.all();
  session_stats_lock(s);
  EXPECT_EQ(s->stats.bytes_to_transfer, counted);
  EXPECT_EQ(s->stats.files_to_transfer, fit);
  session_stats_unlock(s);
  session_control_lock(s);
  EXPECT_EQ(s->completion_code, SESSION_EXIT_MANIFEST);
  session_control_unlock(s);
}

// A download after an attempt that stored some of its files: each file the
// server describes again takes its entry of that attempt off the restart
// list, whatever the order, and counts as transferred then; the entries of
// files not described again stay, in their order, for the next attempt.
TEST_F(DecisionTest, EachDescribedFileTakesItsEntryOfTheLastAttemptInAnyOrder) {
  session* s = answering();
  ASSERT_NE(s, nullptr);
  file_item* saved = nullptr;
  for (uint32_t sequence = 10; sequence-- > 0;) {
    file_item* f = file_item_new(("in/f" + std::to_string(sequence)).c_str(), sequence, nullptr);
    f->disposition = FILE_DONE;
    f->next = saved;
    saved = f;
  }
  ASSERT_EQ(session_set_completion_list(s, saved), 1);
  const uint32_t described_again[] = {7, 3, 9, 0, 1, 8, 4};
  for (uint32_t sequence : described_again) {
    next_sequence_ = sequence;
    receive(s, described("in/f" + std::to_string(sequence), 0100644));
  }
  for (uint32_t sequence : described_again) {
    file_item* f = waiting(s, sequence);
    ASSERT_NE(f, nullptr) << sequence;
    EXPECT_EQ(f->previous_attempts, 1u) << sequence << ": its entry was found";
  }
  EXPECT_EQ(sinks_.count("was downloaded in previous attempt"), 2 * 7) << sinks_.all();
  EXPECT_FALSE(sinks_.traced("Did not find file"));
  std::vector<uint32_t> left;
  file_item* last = nullptr;
  for (file_item* i = s->restart_head; i; i = i->next) {
    left.push_back(i->sequence);
    last = i;
  }
  EXPECT_EQ(left, (std::vector<uint32_t>{2, 5, 6}));
  EXPECT_EQ(s->restart_tail, last);
  next_sequence_ = 5;
  receive(s, described("in/f5", 0100644));
  ASSERT_NE(waiting(s, 5), nullptr);
  EXPECT_EQ(waiting(s, 5)->previous_attempts, 1u);
  next_sequence_ = 11;
  receive(s, described("in/f11", 0100644));
  EXPECT_TRUE(sinks_.traced("Did not find file '" + dest("in/f11") + "', sequence 11"))
      << sinks_.all();
}

// Three files of one long name in three folders, gathered into one folder: a
// numbered name too long to hold its number whole keeps the number and gives
// up characters of the name instead.
TEST_F(DecisionTest, FlatModeNumbersLongCollidingNamesWithoutLosingTheNumber) {
  set("dir_handling_mode", "flat");
  session* s = answering();
  ASSERT_NE(s, nullptr);
  std::string name = std::string(1017, 'n') + ".bin";
  for (const char* folder : {"a/", "b/", "c/"}) receive(s, item(folder + name));
  std::string cut(1015, 'n');
  EXPECT_EQ(mapped_names(s),
            (std::vector<std::string>{name, cut + " (1).bin", cut + " (2).bin"}));
}

// A tree gathered into one folder: the files side by side, each name unique
// ignoring case against every name given before it (mapped ones too), and
// none of the source's folders made: they would stand there empty, and a
// file named as one would be pushed to "name (1)".
TEST_F(DecisionTest, FlatModeGathersTheFilesAndMakesNoFolder) {
  set("dir_handling_mode", "flat");
  session* s = answering();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* received;
    uint32_t mode;
    const char* given;  // nullptr: a folder, given no name
  } const cases[] = {
      {"src", 040755, nullptr},
      {"src/sub", 040755, nullptr},
      {"src/a.txt", 0100644, "a.txt"},
      {"src/sub/A.TXT", 0100644, "A (1).TXT"},
      {"src/sub/a (1).txt", 0100644, "a (1) (1).txt"},
      {"other/sub", 0100644, "sub"},
      {"other/src", 0100644, "src"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    receive(s, described(c.received, c.mode));
    if (c.given) expected.push_back(c.given);
  }
  EXPECT_EQ(mapped_names(s), expected);
  for (file_item* i = s->verify.head; i; i = i->next)
    EXPECT_EQ(std::string(i->descriptor->path), dest(i->descriptor->target_name));
  for (const char* folder : {"src", "sub"}) {
    struct stat st;
    EXPECT_FALSE(lstat(dest(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        << folder << " was made";
  }
  session_stats_lock(s);
  EXPECT_EQ(s->stats.dirs_to_transfer, 0);
  EXPECT_EQ(s->stats.dirs_skipped, 2) << "the folders are answered skipped";
  EXPECT_EQ(s->stats.files_to_transfer, 5);
  session_stats_unlock(s);
}

TEST_F(DecisionTest, StripBaseDirsCutsTheFirstFolderAndRefusesAFileLeftWithoutAName) {
  set("strip.base.dirs", "1");
  session* s = answering();
  ASSERT_NE(s, nullptr);
  receive(s, item("a/b/c"));
  file_item* kept = waiting(s, 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::string(kept->descriptor->path), dest("b/c"));
  EXPECT_TRUE(exists(dest("b"))) << "the parent folder is made before the file arrives";
  receive(s, item("lonely"));
  EXPECT_EQ(waiting(s, 1), nullptr);
  EXPECT_TRUE(sinks_.raised(DECISION_MSG_UNSAFE_NAME));
}

// A received name that names the destination itself, or steps through "."
// or "..", is refused in every naming mode (flat mode keeps the last part
// alone); a folder's own "<folder>/." form is its folder.
TEST_F(DecisionTest, NamesOfTheDestinationItselfAreRefusedInEveryNamingMode) {
  constexpr uint32_t kFolder = 040755;
  constexpr uint32_t kFile = 0100644;
  struct Case {
    const char* mode;  // dir_handling_mode
    const char* name;
    uint32_t type;
    const char* lands;  // under the destination; null when refused
  } const cases[] = {
      // clang-format off
      {"path", ".", kFile, nullptr},
      {"path", "/", kFile, nullptr},
      {"path", "a/.", kFile, nullptr},
      {"path", "./a", kFile, nullptr},
      {"path", "..", kFile, nullptr},
      {"path", ".", kFolder, nullptr},
      {"path", "./.", kFolder, nullptr},
      {"path", "", kFolder, nullptr},
      {"path", "a/./b/.", kFolder, nullptr},
      {"path", "x/.", kFolder, "x"},
      {"path", "a/.b", kFile, "a/.b"},
      {"path", "..a", kFile, "..a"},
      {"flat", "d/.", kFile, nullptr},
      {"flat", "d/..", kFile, nullptr},
      {"flat", "d/e.txt", kFile, "e.txt"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " '" + c.name + "'");
    set("dir_handling_mode", c.mode);
    file_item* kept = decide_alone(c.name, c.type);
    EXPECT_EQ(sinks_.raised(DECISION_MSG_UNSAFE_NAME), c.lands == nullptr) << sinks_.all();
    if (!c.lands) {
      EXPECT_EQ(kept, nullptr);
    } else if (c.type == kFolder) {
      struct stat st {};
      EXPECT_TRUE(stat(dest(c.lands).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "made at once";
    } else {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string(kept->descriptor->path), dest(c.lands));
    }
  }
}

// With hidden names refused, a received name whose target has a part that
// begins with "." below the destination is refused in every naming mode, at
// any depth, and nothing is made for it; what flat naming or a stripped
// first folder leaves out of the target decides nothing.
TEST_F(DecisionTest, HiddenPartsOfTheTargetAreRefusedInEveryNamingMode) {
  constexpr uint32_t kFolder = 040755;
  constexpr uint32_t kFile = 0100644;
  struct Case {
    const char* mode;  // dir_handling_mode
    bool strip;        // strip.base.dirs
    const char* name;
    uint32_t type;
    const char* lands;  // below the destination; null when refused
  } const cases[] = {
      // clang-format off
      {"path", false, ".bashrc",             kFile,   nullptr},
      {"path", false, "x/.config",           kFolder, nullptr},
      {"path", false, "x/y/.ssh/id",         kFile,   nullptr},
      {"path", false, "x/..y/z",             kFile,   nullptr},
      {"path", false, "x/.../z",             kFile,   nullptr},
      {"path", false, "x/y.z/w.",            kFile,   "x/y.z/w."},
      {"full", false, "a/.b/c",              kFile,   nullptr},
      {"flat", false, "d/.e/f.txt",          kFile,   "f.txt"},
      {"flat", false, "d/.e",                kFile,   nullptr},
      {"path", true,  ".top/x.txt",          kFile,   "x.txt"},
      {"path", true,  "top/.x",              kFolder, nullptr},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.strip ? " stripped '" : " '") + c.name + "'");
    brevanto::test::TempDir destination(dir_.path());
    set("destination_dir", destination.str());
    set("dir_handling_mode", c.mode);
    set("strip.base.dirs", c.strip ? "1" : "0");
    set("hidden_names", "refuse");
    file_item* kept = decide_alone(c.name, c.type);
    EXPECT_EQ(sinks_.raised(DECISION_MSG_HIDDEN_NAME), c.lands == nullptr) << sinks_.all();
    if (!c.lands) {
      EXPECT_EQ(kept, nullptr);
      EXPECT_TRUE(std::filesystem::is_empty(destination.path())) << "made for a refused name";
    } else if (c.type == kFolder) {
      EXPECT_TRUE(std::filesystem::is_directory(destination / c.lands));
    } else {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string(kept->descriptor->path), (destination / c.lands).string());
    }
  }
}

// A folder named by the first folder alone, stripped, is the destination the
// user asked its content into: not refused, and there already.
TEST_F(DecisionTest, AStrippedFolderIsTheDestinationAndAStrippedDotIsRefused) {
  set("strip.base.dirs", "1");
  session* s = answering();
  ASSERT_NE(s, nullptr);
  for (const char* name : {"top", "top/."}) {
    file_item* f = item(name, 040755);
    f->disposition = FILE_TRANSFER;
    receive(s, f);
  }
  EXPECT_FALSE(sinks_.raised(DECISION_MSG_UNSAFE_NAME)) << sinks_.all();
  EXPECT_EQ(s->verify.head, nullptr) << "nothing to make";
  file_item* dot = item("top/./a");
  dot->disposition = FILE_TRANSFER;
  receive(s, dot);
  EXPECT_TRUE(sinks_.raised(DECISION_MSG_UNSAFE_NAME, "name='./a' server=''")) << sinks_.all();
  EXPECT_EQ(s->verify.head, nullptr);
}

// A complete checkpoint and work file beside a file of that size: only files
// above 1000000 bytes resume, and a record of 36 bytes is no checkpoint.
TEST_F(DecisionTest, CheckpointsAreConsultedOnlyForLargeFilesWithAWholeRecord) {
  struct Case {
    double size;
    size_t record_bytes;
    double offset;
    const char* shows;
  } const cases[] = {
      {1000000, CHECKPOINT_RECORD_SIZE, 0, "exactly 1000000 bytes never resumes"},
      {1000001, CHECKPOINT_RECORD_SIZE, 300000, "one byte more does"},
      {1000001, 36, 0, "a record of 36 bytes is not valid"},
      {1000001, 37, 0, "37 bytes hold no whole work path to trust"},
  };
  session* s = answering();
  ASSERT_NE(s, nullptr);
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    std::string name = "f" + std::to_string(sequence) + ".bin";
    std::string work = dest("#work_file#" + name);
    std::string checkpoint = dest("#chkpt_file#" + name);
    std::string held(300000, 'w');
    write_file(work, held);
    file_item* f = item(name, 0100644, c.size);
    f->descriptor->checkpoint_allowed = 1;
    ASSERT_EQ(checkpoint_file_write(AT_FDCWD, checkpoint.c_str(), f->descriptor, work.c_str()), 0);
    if (c.record_bytes < CHECKPOINT_RECORD_SIZE) {
      ASSERT_EQ(truncate(checkpoint.c_str(), (off_t)c.record_bytes), 0);
    }
    receive(s, f);
    file_item* decided = waiting(s, sequence++);
    ASSERT_NE(decided, nullptr);
    EXPECT_EQ(decided->checkpoint_offset, c.offset);
    EXPECT_EQ(decided->end_block != nullptr, c.offset > 0);
    EXPECT_EQ(exists(work), c.offset > 0) << "a work file nothing vouches for goes";
  }
}

// ---- Responses of an upload ----

class ResponseTest : public DecisionTest {
 protected:
  session* sending() {
    session* s = create("send");
    if (!s) return nullptr;
    write_file(dest("src.bin"), content_);
    waiting_ = item(dest("src.bin"), 0100644, (double)content_.size());
    session_lists_lock(s);
    item_list_append(&s->verify, waiting_);
    session_lists_unlock(s);
    return s;
  }
  manifest_response response(int code, int version, int64_t offset) {
    manifest_response r{};
    r.length = version == 2 ? MANIFEST_RESPONSE_V2 : MANIFEST_RESPONSE_V1;
    r.code = (uint8_t)code;
    r.version = (uint8_t)version;
    r.sequence = waiting_->sequence;
    r.checkpoint_offset = offset;
    if (version == 2) {
      r.end_block.start = 1000;
      r.end_block.length = 5000;
      r.end_block.digest_id = 1;
      SHA1((const unsigned char*)content_.data() + 1000, 5000, r.end_block.digest);
    }
    return r;
  }
  int answer(session* s, const manifest_response& r) {
    session_data_lock(s);
    int go_on = manifest_response_callback(s, &r, r.version == 2, r.length);
    session_data_unlock(s);
    return go_on;
  }
  int completion_code(session* s) {
    session_control_lock(s);
    int code = s->completion_code;
    session_control_unlock(s);
    return code;
  }

  std::string content_ = std::string(20000, 'c');
  file_item* waiting_ = nullptr;
};

TEST_F(ResponseTest, AMatchingEndBlockSendsFromTheTargetsOffset) {
  session* s = sending();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(answer(s, response(MANIFEST_SENDFILE, 2, 6000)), 0);
  ASSERT_EQ(s->send.head, waiting_);
  EXPECT_EQ(waiting_->checkpoint_offset, 6000);
  EXPECT_EQ(waiting_->flags & FILE_ITEM_CHECKPOINT_RESET, 0);
}

TEST_F(ResponseTest, ADifferentEndBlockSendsTheWholeFileAgain) {
  session* s = sending();
  ASSERT_NE(s, nullptr);
  manifest_response r = response(MANIFEST_SENDFILE, 2, 6000);
  r.end_block.digest[3] ^= 1;
  EXPECT_NE(answer(s, r), 0);
  EXPECT_TRUE(sinks_.raised(DECISION_MSG_DIGEST_DIFFERS));
  ASSERT_EQ(s->send.head, waiting_);
  EXPECT_EQ(waiting_->checkpoint_offset, 0);
  EXPECT_NE(waiting_->flags & FILE_ITEM_CHECKPOINT_RESET, 0);
}

TEST_F(ResponseTest, ResponsesTheSourceCannotTakeEndTheTransfer) {
  struct Case {
    int code;
    int version;
    bool known_sequence;
    int message;
    const char* shows;
  } const cases[] = {
      {MANIFEST_SENDATTRIBUTES, 1, true, DECISION_MSG_BAD_CODE, "sendattributes"},
      {MANIFEST_SENDFILE, 3, true, DECISION_MSG_BAD_VERSION, "an unknown version"},
      {MANIFEST_SENDFILE, 1, false, DECISION_MSG_NOT_WAITING, "a file that is not waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    sinks_.clear();
    session* s = sending();
    ASSERT_NE(s, nullptr);
    manifest_response r = response(c.code, c.version, 0);
    if (!c.known_sequence) r.sequence += 100;
    EXPECT_EQ(answer(s, r), 0);
    EXPECT_TRUE(sinks_.raised(c.message));
    EXPECT_EQ(completion_code(s), SESSION_EXIT_COMMUNICATION);
  }
}

TEST_F(ResponseTest, SkipAndDoneResponsesCompleteTheFile) {
  session* s = sending();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(answer(s, response(MANIFEST_DONEFILE, 1, 0)), 0);
  EXPECT_EQ(s->verify.head, nullptr);
  ASSERT_NE(s->restart_head, nullptr);
  EXPECT_EQ(s->restart_head->disposition, FILE_DONE);
}

TEST_F(ResponseTest, AResumeOffsetBeyondTheFileEndsTheTransferNamingIt) {
  session* s = sending();
  ASSERT_NE(s, nullptr);
  const int64_t beyond = (int64_t)content_.size() + 1;
  EXPECT_EQ(answer(s, response(MANIFEST_SENDFILE, 1, beyond)), 0);
  EXPECT_TRUE(sinks_.raised(MANIFEST_MSG_BAD_OFFSET, "seq='0' offset='20001'")) << sinks_.all();
  EXPECT_EQ(completion_code(s), SESSION_EXIT_MANIFEST);
  EXPECT_EQ(s->send.head, nullptr) << "nothing is read from there";
  EXPECT_EQ(s->verify.head, waiting_) << "kept to be counted at the end";
}

// ---- After the transfer ----

class AfterTransferTest : public DecisionTest {
 protected:
  void end_with_manifest(session* s) {
    session_terminate_transfer(s, SESSION_EXIT_NONE);
    session_control_lock(s);
    s->manifest_complete = 1;
    session_control_unlock(s);
  }
};

TEST_F(AfterTransferTest, UnfinishedFilesGoToTheRestartListOnlyOnceTheTransferEnded) {
  session* s = create("send");
  ASSERT_NE(s, nullptr);
  session_lists_lock(s);
  item_list_append(&s->verify, item("waiting"));
  item_list_append(&s->send, item("queued"));
  item_list_append(&s->completion, item("unacknowledged"));
  session_lists_unlock(s);
  session_wait_work_idle(s);
  EXPECT_EQ(session_get_restart_list(s), nullptr) << "before the end, nothing is handed out";
  EXPECT_EQ(s->verify.count, 1);

  end_with_manifest(s);
  session_wait_work_idle(s);
  EXPECT_EQ(s->verify.count + s->send.count + s->completion.count, 0);
  file_item* list = session_get_restart_list(s);
  std::vector<std::string> names;
  for (file_item* i = list; i; i = i->next) names.push_back(i->descriptor->path);
  EXPECT_EQ(names, (std::vector<std::string>{"unacknowledged", "waiting", "queued"}));
  session_finalize_stats(s, list);
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_to_transfer, 3);
  EXPECT_EQ(stats.files_failed, 3);
  terminate();  // the list is the caller's now
  file_item_list_free(list);
}

TEST_F(AfterTransferTest, ACompletionListIsTakenOnceAndOnlyBeforeTheTransfer) {
  session* s = create("receive");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(session_set_completion_list(s, nullptr), 0);
  file_item* first = item("one");
  first->next = item("two");
  EXPECT_EQ(session_set_completion_list(s, first), 1);
  EXPECT_TRUE(sinks_.traced("The file completion list set contains 2 files"));
  EXPECT_EQ(s->restart_tail, first->next);
  file_item* second = item("three");
  EXPECT_EQ(session_set_completion_list(s, second), 0) << "a restart list is there already";
  end_with_manifest(s);
  file_item* third = item("four");
  EXPECT_EQ(session_set_completion_list(s, third), 0) << "the session has ended";
  file_item_free(second);
  file_item_free(third);
}

// Files refused by name are not counted as they arrive, but stay on the list:
// their sizes still must not overflow the totals made from it.
TEST(StatsFinalize, TotalsPastASignedCountStayAtTheLargestCount) {
  file_item* list = nullptr;
  for (int i = 0; i < 1100; ++i) {
    xvq_stat status{};
    status.mode = 0100644;
    status.size = (double)MANIFEST_SIZE_MAX;
    file_item* f = file_item_new("refused", (uint32_t)i, &status);
    f->disposition = FILE_DONE;
    f->next = list;
    list = f;
  }
  session_stats stats{};
  stats_finalize(&stats, list, nullptr);
  EXPECT_EQ(stats.files_to_transfer, 1100);
  EXPECT_EQ(stats.bytes_to_transfer, INT64_MAX);
  EXPECT_EQ(stats.bytes_of_files_sent, INT64_MAX);
  file_item_list_free(list);
}

TEST(StatsFinalize, CountsEveryItemByItsResult) {
  struct Case {
    uint32_t mode;
    int disposition;
    uint32_t previous_attempts;
    const char* shows;
  } const cases[] = {
      {040755, FILE_DONE, 0, "a directory counts as to transfer and skipped"},
      {0100644, FILE_SKIPPED, 0, "a skipped file"},
      {0100644, FILE_SKIPPED_16, 1, "skipped, but done in an earlier attempt"},
      {0100644, FILE_DONE, 0, "a transferred file"},
      {0100644, FILE_FAILED, 0, "a failed file"},
  };
  file_item* list = nullptr;
  for (int i = (int)std::size(cases) - 1; i >= 0; --i) {
    xvq_stat status{};
    status.mode = (uint16_t)cases[i].mode;
    status.size = 1000.0 * (i + 1);
    file_item* f = file_item_new(cases[i].shows, (uint32_t)i, &status);
    f->disposition = (unsigned char)cases[i].disposition;
    f->previous_attempts = cases[i].previous_attempts;
    f->next = list;
    list = f;
  }
  session_stats stats{};
  stats.files_failed = 99;
  stats.target_file_bytes = 7;
  stats.files_missing = 2;
  stats_finalize(&stats, list, nullptr);
  EXPECT_EQ(stats.dirs_to_transfer, 1);
  EXPECT_EQ(stats.dirs_skipped, 1);
  EXPECT_EQ(stats.files_to_transfer, 4);
  EXPECT_EQ(stats.bytes_to_transfer, 2000 + 3000 + 4000 + 5000);
  EXPECT_EQ(stats.files_skipped, 1);
  EXPECT_EQ(stats.file_bytes_skipped, 2000);
  EXPECT_EQ(stats.files_transferred, 2);
  EXPECT_EQ(stats.bytes_of_files_sent, 3000 + 4000);
  EXPECT_EQ(stats.files_failed, 1);
  EXPECT_EQ(stats.target_file_bytes, 7) << "what moved in the attempt stays";
  EXPECT_EQ(stats.files_missing, 2) << "names that were not there are in no list";
  file_item_list_free(list);
  stats_finalize(nullptr, nullptr, nullptr);
}

}  // namespace
