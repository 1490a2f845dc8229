/*
 * Writes content to files and checks that a write either replaces the target completely or leaves
 * everything as it was. The target comes from the constructor, from setFile, or from setTarget,
 * which treats the constructor's path as a folder and adds a name to it; it has to be chosen
 * before write. Several tests compare the folder's list of names, because new content is prepared
 * under another name and must not stay behind. The argument of write controls only the log, while
 * error() keeps the reason in either case.
 */
#include "foundation/fileops/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fileops/file_reader.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedFileSizeLimit;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using fileops::FilePath;

class FileWriterTest : public ::testing::Test {
 protected:
  FilePath at(const std::string& name) const { return FilePath((dir_ / name).string()); }

  // Every name in the folder, hidden ones included: a write leaves no temporary
  // file behind.
  std::vector<std::string> names(const std::string& folder = "") const {
    std::vector<std::string> found;
    // Lists one level only. The order of a directory_iterator is unspecified, hence the sort
    // before lists are compared.
    for (const auto& entry : fs::directory_iterator(dir_ / folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  // Follows links, so for a link this is the mode of its target.
  static unsigned mode(const fs::path& file) { return static_cast<unsigned>(fs::status(file).permissions()); }

  TempDir dir_;
  LogCapture log_;
  ScopedLoggerLevel level_{"FileWriter", logger::DEBUG};
};

TEST_F(FileWriterTest, WriteReplacesALongerFileCompletely) {
  dir_.write("config.json", std::string(5000, 'o'));
  // The new content is 2 bytes and the old 5000. Writing over the start without cutting the file
  // would leave 4998 old bytes behind it.
  EXPECT_TRUE(FileWriter("{}", at("config.json")).write(true));
  EXPECT_EQ(TempDir::read(dir_ / "config.json"), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FileWriterTest, WritesEveryByteOfTheContent) {
  // The explicit length keeps the NUL and what follows it. Together with the 204800 bytes added
  // next, the content is 204805 bytes long.
  std::string content("a\0b\xff\n", 5);
  content += std::string(200 * 1024, 'q');
  EXPECT_TRUE(FileWriter(content, at("file")).write(true));
  std::string back;
  EXPECT_TRUE(FileReader(at("file")).readAll(back, true));
  EXPECT_EQ(back, content);
}

TEST_F(FileWriterTest, ANewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  EXPECT_TRUE(FileWriter("secret", at("new")).write(true));
  EXPECT_EQ(mode(dir_ / "new"), 0600u);

  dir_.write("shared", "old");
  // Set explicitly because the mode of a freshly written file depends on the umask. A write puts a
  // new file in place of the old one, so 0640 survives only if it is carried over; otherwise the
  // file would end up as 0600.
  fs::permissions(dir_ / "shared", static_cast<fs::perms>(0640));
  EXPECT_TRUE(FileWriter("new", at("shared")).write(true));
  EXPECT_EQ(mode(dir_ / "shared"), 0640u);
  EXPECT_EQ(TempDir::read(dir_ / "shared"), "new");
}

TEST_F(FileWriterTest, APrivateWriterLeavesAFileOnlyItsOwnerMayRead) {
  dir_.write("users", "old");
  fs::permissions(dir_ / "users", static_cast<fs::perms>(0644));
  FileWriter writer("secret", at("users"));
  // Overrides the rule that an existing file keeps its mode, so 0644 becomes 0600. It has to be
  // called before write.
  writer.setPrivate();
  EXPECT_TRUE(writer.write(true));
  EXPECT_EQ(mode(dir_ / "users"), 0600u);
  EXPECT_EQ(TempDir::read(dir_ / "users"), "secret");
  EXPECT_EQ(writer.error(), "");

  FileWriter fresh("key", at("key.pem"));
  fresh.setPrivate();
  EXPECT_TRUE(fresh.write(true));
  EXPECT_EQ(mode(dir_ / "key.pem"), 0600u);
  EXPECT_EQ(names(), (std::vector<std::string>{"key.pem", "users"}));
}

TEST_F(FileWriterTest, AFailedWriteSaysWhy) {
  FileWriter missing("x", at("no/such/folder/file"));
  EXPECT_FALSE(missing.write(false));
  // The text is the system's own message for the error, available although the write was told not
  // to log.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();

  dir_.write("folder/inside", "kept");
  FileWriter folder("x", at("folder"));
  EXPECT_FALSE(folder.write(false));
  EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();

  // Without a target the write fails as well and does not fall back to some default name.
  EXPECT_FALSE(FileWriter("x").write(false));
  FileWriter fine("x", at("fine"));
  EXPECT_TRUE(fine.write(false));
  EXPECT_EQ(fine.error(), "");
}

TEST_F(FileWriterTest, ALinkAtTheTargetNameIsReplacedAndWhatItPointsToStaysUntouched) {
  struct Case {
    const char* shows;
    const char* pointsTo;  // below a folder outside the writer's folder
    bool throughSetTarget;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", "victim.txt", false},
      {"the same, under a name from outside", "victim.txt", true},
      {"a link to a folder", "folder", false},
      {"a dangling link", "missing", false},
  };
  for (const Case& c : cases) {
    TempDir inside, outside;
    // A write that went through the link would change this file or, for the dangling row, create
    // "missing" next to it.
    outside.write("victim.txt", "keep me");
    outside.write("folder/inner", "keep me too");
    fs::create_directory(inside / "Exclusion");
    const fs::path target = inside / "Exclusion/sub-42.json";
    fs::create_symlink(outside / c.pointsTo, target);

    bool written = false;
    if (c.throughSetTarget) {
      FileWriter writer("new", FilePath((inside / "Exclusion").string()));
      // The folder from the constructor, the name and the extension together give the same path as
      // target, so both branches meet the same link.
      writer.setTarget("sub-42", ".json");
      written = writer.write(true);
    } else {
      written = FileWriter("new", FilePath(target.string())).write(true);
    }
    EXPECT_TRUE(written) << c.shows;
    // Checked before the content and the mode, because those two follow links and could describe
    // the file outside.
    EXPECT_FALSE(fs::is_symlink(target)) << c.shows;
    EXPECT_EQ(TempDir::read(target), "new") << c.shows;
    EXPECT_EQ(mode(target), 0600u) << c.shows << ": a new file, not the mode of the link's target";
    EXPECT_EQ(TempDir::read(outside / "victim.txt"), "keep me") << c.shows;
    EXPECT_EQ(TempDir::read(outside / "folder/inner"), "keep me too") << c.shows;
    // The two entries are "victim.txt" and "folder". A third would be a file created through the
    // dangling link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 2)
        << c.shows << ": nothing new outside";
  }
}

TEST_F(FileWriterTest, SetFileChoosesTheTargetOfAContentOnlyWriter) {
  FileWriter writer("content");
  EXPECT_FALSE(writer.write(true));  // no target yet
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot write to file: "), 1u);
  // The failed attempt has not used up the content, so the same writer can be given a target and
  // tried again.
  writer.setFile(at("file"));
  EXPECT_TRUE(writer.write(true));
  EXPECT_EQ(TempDir::read(dir_ / "file"), "content");
  EXPECT_EQ(names(), std::vector<std::string>{"file"});  // setFile creates nothing
}

TEST_F(FileWriterTest, SetTargetCreatesTheFolderAndNamesTheFileInIt) {
  // Here the path is meant as a folder, and neither of its two levels exists yet. write would fail
  // on a missing folder, so setTarget has to create them.
  FileWriter writer("[]", at("x/Exclusion"));
  writer.setTarget("sub-42", ".json");
  EXPECT_TRUE(writer.write(true));
  EXPECT_EQ(TempDir::read(dir_ / "x/Exclusion/sub-42.json"), "[]");
}

TEST_F(FileWriterTest, SetTargetRefusesANameThatLeavesTheFolder) {
  for (const std::string& name : std::vector<std::string>{"../escaped", "a/b", "", ".", std::string("a\0b", 3), "a\nb"}) {
    FileWriter writer("x", at("folder"));
    // The extension is left out for "" and "." because with it they would become ".json" and
    // "..json", which are ordinary names and would be accepted.
    writer.setTarget(name, name.empty() || name == "." ? "" : ".json");
    EXPECT_FALSE(writer.write(true)) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escaped.json"));
  // is_empty throws for a missing path, so this also shows that setTarget creates the folder
  // although it refuses the name.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot write to file: "), 6u);
  EXPECT_EQ(log_.count(logger::ERROR, "not a plain file name"), 6u);  // refused, not failed by chance
}

// Each row makes a write fail; the old file (or folder) must survive untouched.
struct FailureCase {
  const char* name;
  const char* target;  // below the test folder
  // Compared as a continuation of the path, so ", " demands that more text follows it, while ""
  // leaves open what comes next.
  const char* logged;  // start of the ERROR line, after the path
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FileWriterFailureTest : public FileWriterTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  // Runs before each row, so every failure starts from the same three entries.
  void SetUp() override {
    dir_.write("old.json", "old content");
    dir_.write("folder/inside", "kept");
    dir_.write("file", "a file, not a folder");
  }
};

TEST_P(FileWriterFailureTest, AFailedWriteReportsFalseAndKeepsWhatWasThere) {
  // Taken after SetUp and compared after the write, so a temporary file left in the test folder
  // would show.
  auto before = names();
  std::string path = (dir_ / GetParam().target).string();
  EXPECT_FALSE(FileWriter("new content", FilePath(path)).write(true));
  EXPECT_EQ(names(), before);
  EXPECT_EQ(TempDir::read(dir_ / "old.json"), "old content");
  EXPECT_EQ(TempDir::read(dir_ / "folder/inside"), "kept");
  EXPECT_EQ(TempDir::read(dir_ / "file"), "a file, not a folder");
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot write to file: " + path + GetParam().logged), 1u);

  // Emptied so that the message from the first attempt is not taken for one from the silent
  // attempt.
  log_.clear();
  EXPECT_FALSE(FileWriter("new content", FilePath(path)).write(false));
  EXPECT_TRUE(log_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, FileWriterFailureTest,
                         ::testing::Values(FailureCase{"MissingFolder", "no/such/folder/x.json", ""},
                                           FailureCase{"TargetIsAFolder", "folder", ", "},
                                           FailureCase{"FolderIsAFile", "file/x.json", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileWriterTest, AWriteCutShortKeepsTheOldFile) {
  dir_.write("config.json", "old content");
  bool written = true;
  {
    // The content is 65536 bytes and the limit 1000, so the write fails after it has begun. The
    // old file survives because the new bytes do not go into it directly.
    ScopedFileSizeLimit diskFull(1000);
    written = FileWriter(std::string(64 * 1024, 'n'), at("config.json")).write(true);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(TempDir::read(dir_ / "config.json"), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot write to file: " + (dir_ / "config.json").string() + ", "), 1u);
}

TEST_F(FileWriterTest, AReadOnlyFileIsNotReplaced) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("config.json", "old content");
  // Putting a new file in place of an old one needs write permission on the folder, not on the
  // file. The folder allows it here, so the file's own mode has to be looked at separately or the
  // protection would have no effect.
  fs::permissions(dir_ / "config.json", fs::perms::owner_read);
  EXPECT_FALSE(FileWriter("new", at("config.json")).write(true));
  EXPECT_EQ(TempDir::read(dir_ / "config.json"), "old content");
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot write to file: "), 1u);
}

TEST_F(FileWriterTest, AFileInAReadOnlyFolderIsNotReplaced) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("ro/config.json", "old content");
  // The reverse case: the file itself may be written, but nothing can be created beside it. The
  // write must fail and not fall back to changing the file in place, which could leave it half
  // written.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(FileWriter("new", at("ro/config.json")).write(true));
  EXPECT_EQ(TempDir::read(dir_ / "ro/config.json"), "old content");
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot write to file: "), 1u);
}

TEST_F(FileWriterTest, AReaderSeesEitherTheOldOrTheNewContentNeverAMix) {
  // The two contents differ in letter and in length, so a mixture or a shortened version equals
  // neither.
  const std::string first(256 * 1024, 'a');
  const std::string second(128 * 1024, 'b');
  ASSERT_TRUE(FileWriter(first, at("shared.json")).write(true));

  std::atomic<bool> done{false};
  // Updated by the reader thread and read here. A failed read counts too, so a moment in which the
  // name does not exist between two writes would be noticed.
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // At least one read, however fast the writer finishes.
    do {
      std::string seen;
      if (!FileReader(at("shared.json")).readAll(seen, false) || (seen != first && seen != second)) ++torn;
      ++reads;
    } while (!done.load());
  });
  // The file starts with first, and the loop begins with second at i = 0 and then alternates, so
  // each of the 40 writes changes the content.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(FileWriter(i % 2 ? first : second, at("shared.json")).write(true));
  }
  // Must come before the join, because the reader loops until it sees this.
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
