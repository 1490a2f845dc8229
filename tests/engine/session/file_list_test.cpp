// File lists of a session: name matching and collisions, requeuing against
// the retry count, completion counting by disposition and the file status
// list handed to the transfer library.

#include "engine/session/file_list.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "engine/session/session_record.h"
#include "tests/engine/session/session_lists_fixture.h"
#include "tests/support/session_setup.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::SinksRecorder;
using brevanto::test::TempDir;

using FileListTest = brevanto::test::SessionListsFixture;

// A name matches in one of two ways: as a whole ignoring case, or character by character with
// exact case, where "_" may stand for an unsafe character. The two don't mix: "A_B.TXT" fails
// against "a:b.txt" because the whole names differ at the underscore and the single characters
// differ at "A".
TEST(PathNameMatches, UnderscoreStandsForCharactersTheTargetCannotHold) {
  struct Case {
    const char* received;
    const char* requested;
    int matches;
    const char* shows;
  } cases[] = {
      {"a_b.txt", "a:b.txt", 1, "underscore for a colon"},
      {"a_b_c_d", "a?b*c|d", 1, "underscore for several unsafe characters"},
      {"A_B.TXT", "a:b.txt", 0, "the character comparison is case-sensitive"},
      {"A:B.TXT", "a:b.txt", 1, "the whole name ignores case"},
      {"a_b.txt", "axb.txt", 0, "underscore only for unsafe characters"},
      {"a_b", "a:bc", 0, "different lengths"},
      {"", "", 1, "empty names"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_name_matches(c.received, c.requested), c.matches) << c.shows;
}

// The marker goes right after the last slash, so the side file lies in the same folder as its
// file; a path without a slash gets the marker at its start.
TEST(SideFilePath, MarkerGoesInFrontOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {{"/dst/dir/file.bin", "/dst/dir/#chkpt_file#file.bin"},
               {"file.bin", "#chkpt_file#file.bin"},
               {"/file", "/#chkpt_file#file"}};
  for (const Case& c : cases) {
    char out[SESSION_PATH_MAX + 1];
    side_file_path(c.path, FILE_CHECKPOINT_MARKER, out);
    EXPECT_STREQ(out, c.expected) << c.path;
  }
  // With its slash this path is already one character over SESSION_PATH_MAX before the marker is
  // added. The result must be cut to exactly SESSION_PATH_MAX characters, which leaves the last
  // byte of the buffer for the terminator.
  std::string longest(SESSION_PATH_MAX, 'x');
  char out[SESSION_PATH_MAX + 1];
  side_file_path(("/" + longest).c_str(), FILE_CHECKPOINT_MARKER, out);
  EXPECT_EQ(strlen(out), (size_t)SESSION_PATH_MAX);
}

TEST_F(FileListTest, ASendingFileIsRequeuedUntilTheRetryCountThenFailsOnce) {
  session* s = create("send");
  ASSERT_NE(s, nullptr);
  // The file is never written to the temporary folder, and that decides the counter at the end: a
  // sending file that fails counts as missing when its source can't be found.
  file_item* f = item((dir_ / "gone.bin").string());
  // The item and the session total both start at 500, so the first retry has to bring the total to
  // 500 - 500 = 0. Later retries must not take the same bytes out again, which the check after the
  // loop would show.
  f->bytes_done = 500;
  s->stats.target_file_bytes = 500;
  for (int attempt = 0; attempt < SESSION_RETRIES_DEFAULT; ++attempt) {
    EXPECT_EQ(session_queue_send(s, f, FILE_QUEUE_RETRY), 1);
    // Popping the item plays the part of a sender picking it up, and takes it off the list before
    // it is queued again. The loop uses up the allowed retries, so the next call is the first to
    // be refused with 0.
    ASSERT_EQ(item_list_pop(&s->send), f) << "retry " << attempt + 1 << " is queued";
  }
  EXPECT_EQ(s->stats.target_file_bytes, 0) << "a retry takes the attempt's bytes out";
  EXPECT_FALSE(sinks_.raised(FILE_LIST_MSG_RETRIES_EXHAUSTED));
  EXPECT_EQ(session_queue_send(s, f, FILE_QUEUE_RETRY), 0);
  EXPECT_EQ(s->send.count, 0);
  EXPECT_TRUE(sinks_.raised(FILE_LIST_MSG_RETRIES_EXHAUSTED));
  // The item itself heads the restart list here, not a copy, so f may still be read below.
  ASSERT_EQ(s->restart_head, f);
  EXPECT_EQ(f->disposition, FILE_FAILED);
  EXPECT_EQ(s->stats.unrecovered_errors, 1);
  EXPECT_EQ(s->stats.files_missing, 1) << "a source that is gone is missing, not failed";
  EXPECT_EQ(s->stats.files_failed, 0);
}

TEST_F(FileListTest, AReceivedFileThatRunsOutOfRetriesCountsOneUnrecoveredError) {
  session* s = create("receive");
  ASSERT_NE(s, nullptr);
  file_item* f = item("dir/file.bin");
  for (int attempt = 0; attempt < SESSION_RETRIES_DEFAULT; ++attempt) {
    // The receiving side retries through the verify list, where an item waits for its data, while
    // the sending side uses the send list.
    session_dispose_file(s, f, FILE_QUEUE_RETRY);
    ASSERT_EQ(item_list_pop(&s->verify), f);
  }
  session_dispose_file(s, f, FILE_QUEUE_RETRY);
  EXPECT_EQ(s->verify.count, 0);
  EXPECT_EQ(s->stats.unrecovered_errors, 1);
  EXPECT_EQ(s->stats.files_failed, 1);
  // The message must appear once in the whole run: the retries that were still allowed may not
  // report an unrecovered error.
  EXPECT_EQ(sinks_.count("Unrecovered error: current count"), 1);
  EXPECT_TRUE(sinks_.traced("Retry count exhausted for transmission of file 'dir/file.bin'"));
}

TEST_F(FileListTest, CompletionCountsEachResultByItsDisposition) {
  struct Case {
    const char* shows;
    int disposition;
    uint32_t mode;
    uint32_t previous_attempts;
    unsigned char flags;
    session_stats expected;  // only the fields below are compared
  };
  // Starts from zeroed counters and sets only what a row names, so each row also demands that the
  // other compared counters stay at 0.
  auto stats = [](auto fill) {
    session_stats t{};
    fill(t);
    return t;
  };
  const Case cases[] = {
      {"a done file", FILE_DONE, 0100644, 0, 0, stats([](session_stats& t) { t.files_transferred = 1; })},
      {"a done directory", FILE_DONE, 040755, 0, 0,
       stats([](session_stats& t) { t.dirs_transferred = 1; })},
      {"a skipped file", FILE_SKIPPED, 0100644, 0, 0, stats([](session_stats& t) {
         t.files_skipped = 1;
         t.file_bytes_skipped = 100;
       })},
      {"a file skipped because the previous attempt sent it counts as sent", FILE_SKIPPED_16,
       0100644, 1, 0, stats([](session_stats& t) {
         // File and bytes part ways here: the earlier attempt makes the file count as transferred,
         // but its 100 bytes still count as skipped.
         t.files_transferred = 1;
         t.file_bytes_skipped = 100;
       })},
      {"a skipped directory", FILE_SKIPPED, 040755, 0, 0,
       stats([](session_stats& t) { t.dirs_skipped = 1; })},
      {"a deleted file", FILE_DELETED, 0100644, 0, 0, stats([](session_stats& t) {
         t.files_deleted = 1;
         t.bytes_deleted = 100;
       })},
      {"a failed file whose source exists", FILE_FAILED, 0100644, 0, 0, stats([](session_stats& t) {
         t.files_failed = 1;
         t.unrecovered_errors = 1;
       })},
      {"a permission error", FILE_SKIPPED_ERROR, 0100644, 0, FILE_ITEM_PERMISSION_ERROR,
       stats([](session_stats& t) {
         // One refused file raises three counters by one each, since a permission error is also a
         // failed file and an unrecovered error.
         t.files_failed = 1;
         t.permission_errors = 1;
         t.unrecovered_errors = 1;
       })},
      {"a failed directory", FILE_FAILED, 040755, 0, 0, stats([](session_stats& t) {
         t.dirs_failed = 1;
         t.unrecovered_errors = 1;
       })},
      {"a final 15 counts nowhere", FILE_DISPOSITION_15, 0100644, 0, 0, session_stats{}},
  };
  // The source has to exist, or the failed rows would count as missing files instead. It holds a
  // single byte while the table expects 100, so the byte counters must come from the descriptor
  // and not from the disk.
  std::string existing = dir_.write("exists.bin", "x").string();
  for (const Case& c : cases) {
    // A new session for each row starts the counters at zero, so no row sees what an earlier one
    // added.
    session* s = create("send");
    ASSERT_NE(s, nullptr);
    file_item* f = item(existing, c.mode);
    f->disposition = (unsigned char)c.disposition;
    f->previous_attempts = c.previous_attempts;
    // Without FILE_ITEM_COMPLETED the call would only park the item on the completion list, as the
    // next test shows, and nothing would be counted.
    f->flags = (unsigned char)(c.flags | FILE_ITEM_COMPLETED);
    session_complete_file(s, f);
    const session_stats& t = s->stats;
    const session_stats& e = c.expected;
    EXPECT_EQ(t.files_transferred, e.files_transferred) << c.shows;
    EXPECT_EQ(t.dirs_transferred, e.dirs_transferred) << c.shows;
    EXPECT_EQ(t.files_skipped, e.files_skipped) << c.shows;
    EXPECT_EQ(t.dirs_skipped, e.dirs_skipped) << c.shows;
    EXPECT_EQ(t.file_bytes_skipped, e.file_bytes_skipped) << c.shows;
    EXPECT_EQ(t.files_deleted, e.files_deleted) << c.shows;
    EXPECT_EQ(t.bytes_deleted, e.bytes_deleted) << c.shows;
    EXPECT_EQ(t.files_failed, e.files_failed) << c.shows;
    EXPECT_EQ(t.dirs_failed, e.dirs_failed) << c.shows;
    EXPECT_EQ(t.permission_errors, e.permission_errors) << c.shows;
    EXPECT_EQ(t.unrecovered_errors, e.unrecovered_errors) << c.shows;
    // Reaching the restart list doesn't depend on being counted: the row with disposition 15
    // changes no counter and still has to end up there.
    EXPECT_EQ(restart_count(), 1) << c.shows;
  }
}

TEST_F(FileListTest, AnItemNotYetCompletedWaitsOnTheCompletionList) {
  session* s = create("send");
  ASSERT_NE(s, nullptr);
  file_item* f = item("a.bin");
  f->disposition = FILE_TRANSFER;
  session_complete_file(s, f);
  EXPECT_EQ(s->completion.head, f);
  EXPECT_EQ(restart_count(), 0);
}

// Adding an item hands over its ownership, so the expected values below are written out as
// literals instead of being read from f.
TEST_F(FileListTest, FinishedItemsAreKeptAsCompactCopiesOnTheRestartList) {
  session* s = create("send");
  ASSERT_NE(s, nullptr);
  file_item* f = item("a.bin", 0100644, 4096);
  f->disposition = FILE_DONE;
  f->sequence = 42;
  f->bytes_done = 4096;
  // Filled in so that the null check at the end proves the copy leaves this text out, and not
  // merely that it was never set.
  f->descriptor->extra_text = strdup("dropped");
  restart_list_add(s, f);  // f is freed: ASan reports any later use
  file_item* copy = s->restart_head;
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->sequence, 42u);
  EXPECT_EQ(copy->bytes_done, 4096u);
  EXPECT_STREQ(copy->descriptor->path, "a.bin");
  EXPECT_EQ(copy->descriptor->size, 4096);
  EXPECT_EQ(copy->descriptor->extra_text, nullptr);
}

// Entries come out in the order verify, send, restart. Backslashes in a path turn into slashes,
// and the type letter follows the mode: "F" for a file, "D" for a directory.
TEST_F(FileListTest, TheStatusListIsRebuiltOnEveryCall) {
  session* s = create("send");
  ASSERT_NE(s, nullptr);
  item_list_append(&s->verify, item("dir\\a.bin"));
  item_list_append(&s->send, item("b", 040755));
  file_item* done = item("c");
  done->disposition = FILE_DONE;
  restart_list_add(s, done);
  file_status_entry* first = session_get_file_status_list(s);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->path, "dir/a.bin");
  EXPECT_EQ(first->type, 'F');
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->type, 'D');
  ASSERT_NE(first->next->next, nullptr);
  EXPECT_EQ(first->next->next->disposition, FILE_DONE);
  EXPECT_EQ(first->next->next->next, nullptr);
  file_status_entry* second = session_get_file_status_list(s);  // frees the first
  ASSERT_NE(second, nullptr);
  // Three again, not six: the second call replaces the entries instead of adding to them. The
  // pointers taken from the first list are no longer valid at this point.
  EXPECT_EQ(s->status_count, 3);
}

// The time is set after the write, which would otherwise replace it with the current one.
// ASSERT_EQ needs a function returning void, and when it fails it leaves only this helper, not the
// calling test.
void touch(const TempDir& dir, const std::string& name, time_t mtime) {
  std::filesystem::path path = dir.write(name, "abc");
  struct utimbuf times = {mtime, mtime};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// An existing file counts as the incoming one when its size and time agree: 3 bytes and 1600000000
// here. With r.txt at time 1 and "r (1).txt" at time 2, both differ, so the result is 2 and "r
// (2).txt". A variant that agrees is taken as the target, which is why v.txt stops at 1.
TEST_F(FileListTest, VersionedNamesSkipVariantsThatDifferFromTheIncomingFile) {
  session* s = create("receive");
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* shows;
    std::vector<std::pair<std::string, time_t>> existing;  // name, mtime; content "abc"
    const char* name;
    int n;
    const char* target;
  } cases[] = {
      {"nothing there", {}, "new.txt", 0, "new.txt"},
      {"the same file is there", {{"same.txt", 1600000000}}, "same.txt", 0, "same.txt"},
      {"target and variant 1 differ", {{"r.txt", 1}, {"r (1).txt", 2}}, "r.txt", 2, "r (2).txt"},
      {"variant 1 is the incoming file", {{"v.txt", 1}, {"v (1).txt", 1600000000}}, "v.txt", 1,
       "v (1).txt"},
      {"no extension", {{"noext", 1}}, "noext", 1, "noext (1)"},
  };
  for (const Case& c : cases) {
    TempDir d(dir_.path());  // inside the destination, where received names are looked at
    for (const auto& [name, mtime] : c.existing) touch(d, name, mtime);
    file_item* f = item(c.name, 0100644, 3);
    // The function rewrites the path in place and may lengthen it, so the buffer has room for the
    // longest path and not just for this one.
    char path[SESSION_PATH_MAX + 1];
    snprintf(path, sizeof path, "%s/%s", d.str().c_str(), c.name);
    EXPECT_EQ(collision_versioned_name(s, f->descriptor, path), c.n) << c.shows;
    EXPECT_EQ(std::string(path), (d / c.target).string()) << c.shows;
    if (c.n > 0) {
      EXPECT_STREQ(f->descriptor->target_name, c.target) << c.shows;
    }
    file_item_free(f);
  }
}

TEST_F(FileListTest, UniqueNamesAvoidTheTargetsOfOtherFoundRequests) {
  set("dir_handling_mode", "flat");
  set("files", "one/a.txt\\\\ntwo/a (1).txt\\\\nthree/b.txt");
  session* s = create("receive");
  ASSERT_NE(s, nullptr);
  // Looking each request up marks it as found; only then do its target names stand in the way of
  // others.
  for (request_item* r = s->requests.head; r; r = r->next)
    ASSERT_EQ(session_find_request_item(s, r->path), r);
  request_item* third = s->requests.tail;
  char name[SESSION_PATH_MAX + 1] = "x/A.TXT";
  // The folder is dropped first. "A.TXT" then clashes with a.txt and "A (1).TXT" with "a (1).txt",
  // both ignoring case, so the first free number is 2. The result replaces the buffer and is also
  // stored in the request.
  EXPECT_EQ(collision_unique_name(s, third, name), 2);
  EXPECT_STREQ(name, "A (2).TXT");
  EXPECT_STREQ(third->mapped_name, "A (2).TXT");
  char free_name[SESSION_PATH_MAX + 1] = "c.txt";
  EXPECT_EQ(collision_unique_name(s, third, free_name), 0);
}

// Flat mode as a download names each received file: found in the request
// (a requested folder holds them all), made unique, then mapped.
class FlatNaming : public FileListTest {
 protected:
  session* flat_session() {
    set("dir_handling_mode", "flat");
    set("files", "in");
    // Clearing the messages lets a later count cover this session alone.
    sinks_.clear();
    return create("receive");
  }
  // The order matters: mapping records the name as given, so a name mapped before it was made
  // unique would clash with itself. The request may be null, because a lookup inside a requested
  // folder returns none.
  std::string name(session* s, const std::string& received) {
    request_item* request = session_find_request_item(s, received.c_str());
    char name[SESSION_PATH_MAX + 1];
    snprintf(name, sizeof name, "%s", received.c_str());
    collision_unique_name(s, request, name);
    file_item* f = item(received);
    char path[SESSION_PATH_MAX + 1];
    session_map_manifest_name(s, f->descriptor, request, name, path, 1);
    // The session must remember the name beyond the life of this item, since later copies still
    // have to clash with it.
    file_item_free(f);
    return name;
  }
  // "in/d<i>/<leaf>": folder i of the source.
  static std::string in_folder(int i, const std::string& leaf) {
    return "in/d" + std::to_string(i) + "/" + leaf;
  }
};

TEST_F(FlatNaming, CopiesOfANameAreNumberedAndNeverClashWithAnyOtherName) {
  struct Case {
    const char* shows;
    std::vector<std::string> leaves;  // each from a folder of its own, in this order
    // Names in the order of the leaves. In the third row "a (2).txt" is taken from the start, so
    // the copies of a.txt get 1, then 3 and 4. In the second row the received "a (1).txt" is
    // itself taken and gets a number of its own, while a.txt goes on with 2.
    std::vector<std::string> named;
  } const cases[] = {
      {"copies count up", {"a.txt", "a.txt", "a.txt"}, {"a.txt", "a (1).txt", "a (2).txt"}},
      {"a file named like a copy after it was given",
       {"a.txt", "a.txt", "a (1).txt", "a.txt"},
       {"a.txt", "a (1).txt", "a (1) (1).txt", "a (2).txt"}},
      {"a file named like a later copy before it",
       {"a (2).txt", "a.txt", "a.txt", "a.txt", "a.txt"},
       {"a (2).txt", "a.txt", "a (1).txt", "a (3).txt", "a (4).txt"}},
      {"case is ignored, each copy keeps its own",
       {"IMG.JPG", "img.jpg", "Img.Jpg"},
       {"IMG.JPG", "img (1).jpg", "Img (2).Jpg"}},
      {"names count apart", {"a.txt", "b.txt", "a.txt", "b.txt", "b.txt"},
       {"a.txt", "b.txt", "a (1).txt", "b (1).txt", "b (2).txt"}},
      {"the number goes before the last extension",
       {"x.tar.gz", "x.tar.gz", "README", "README", "end.", "end."},
       {"x.tar.gz", "x.tar (1).gz", "README", "README (1)", "end.", "end (1)."}},
  };
  for (const Case& c : cases) {
    session* s = flat_session();
    ASSERT_NE(s, nullptr);
    std::vector<std::string> named;
    for (size_t i = 0; i < c.leaves.size(); ++i)
      named.push_back(name(s, in_folder(static_cast<int>(i), c.leaves[i])));
    EXPECT_EQ(named, c.named) << c.shows;
  }
}

// The k-th copy of a name tries about one name, not k: a thousand copies of
// one name, and 40 folders of the same 25 names, try one taken name each.
TEST_F(FlatNaming, EachCopyTriesTheNameGivenAlreadyOnce) {
  struct Case {
    const char* shows;
    int folders;
    int names;
  } const cases[] = {{"copies of one name", 1000, 1}, {"folders of the same names", 40, 25}};
  for (const Case& c : cases) {
    session* s = flat_session();
    ASSERT_NE(s, nullptr);
    std::string last;
    for (int f = 0; f < c.folders; ++f)
      for (int n = 0; n < c.names; ++n)
        last = name(s, in_folder(f, "n" + std::to_string(n) + ".dat"));
    // For 1000 folders and one name this is "n0 (999).dat"; for 40 folders of 25 names it is "n24
    // (39).dat".
    EXPECT_EQ(last, "n" + std::to_string(c.names - 1) + " (" + std::to_string(c.folders - 1) + ").dat")
        << c.shows;
    // One taken name for each copy after the first: 999 * 1 = 999 and 39 * 25 = 975. Counting up
    // from 1 for every copy would meet 0 + 1 + ... + 999 = 499500 taken names in the first case.
    EXPECT_EQ(sinks_.count("is given already"), (c.folders - 1) * c.names) << c.shows;
  }
}

TEST_F(FileListTest, ReceivedNamesAreFoundInTheRequestOnce) {
  set("files", "dir/a:b.txt\\\\nfolder");
  session* s = create("receive");
  ASSERT_NE(s, nullptr);
  request_item* found = session_find_request_item(s, "dir/a_b.txt");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->path, "dir/a:b.txt");
  EXPECT_EQ(session_find_request_item(s, "dir/a_b.txt"), nullptr) << "a found item is skipped";
  // A file inside a requested folder gives null just like a name that isn't requested. The match,
  // which ignores case, shows only in the trace and in the folder's found mark.
  EXPECT_EQ(session_find_request_item(s, "FOLDER/inner.txt"), nullptr);
  EXPECT_TRUE(sinks_.traced("Received manifest folder 'folder' found in request"));
  EXPECT_EQ(s->requests.tail->found, 1);

  file_item* f = item("other/x.bin");
  char path[SESSION_PATH_MAX + 1];
  // Without a request the target is the destination folder plus the name passed in, so the
  // "other/" of the received path plays no part.
  session_map_manifest_name(s, f->descriptor, nullptr, "x.bin", path, 1);
  EXPECT_EQ(std::string(path), dir_.str() + "/x.bin");
  EXPECT_STREQ(f->descriptor->target_name, "x.bin");
  char next[SESSION_PATH_MAX + 1] = "elsewhere/X.bin";
  EXPECT_EQ(collision_unique_name(s, nullptr, next), 1) << "the mapped name is kept";
  EXPECT_STREQ(next, "X (1).bin");
  file_item_free(f);
}

}  // namespace
