// The transfer server killed with SIGKILL at random moments of an upload of
// many small files, then the upload resumed against a new server over the
// same storage. The server acknowledges files only once they are stored, in
// groups while the next ones arrive; so after every kill each file the
// engine counted as done must be there whole (flushed on its own file
// system, where a mount inside the storage root holds part of the upload),
// and the finishing attempt leaves both trees equal. A server killed while
// the engine still walks the upload's tree must not turn the next attempt
// into an upload of what the walk had found.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <regex>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 600;
constexpr int kKills = 3;
constexpr uint32_t kSeed = 20261215;

bool is_side_file(const fs::path& file) {
  std::string leaf = file.filename().string();
  return leaf.rfind("#work_file#", 0) == 0 || leaf.rfind("#chkpt_file#", 0) == 0;
}

int stored_files(const fs::path& folder) {
  std::error_code ignored;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.is_regular_file(ignored) && !is_side_file(entry.path())) ++count;
  return count;
}

TEST_F(E2eTest, EveryFileCountedDoneSurvivesAServerKilledDuringAManyFileUpload) {
  const fs::path source = work_ / "src" / "many";
  std::mt19937 random(kSeed);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    write_file(source / name, seeded_bytes(1 + random() % 6000, kSeed + static_cast<uint32_t>(i)));
  }
  const fs::path target = stored("up/many");
  EngineRun run(job("upload", "/up", {source.string()}));
  int killed = 0;
  for (int round = 0; round < kKills; ++round) {
    // A moment between the files already stored and the last one.
    int already = stored_files(target);
    if (already >= kFiles - 1) break;
    int at = std::uniform_int_distribution<int>(already + 1, kFiles - 1)(random);
    bool kill_done = false;
    EngineAttempt cut = run.attempt([&](session*) {
      if (wait_until([&] { return stored_files(target) >= at; }, std::chrono::seconds(60))) {
        server_->kill();
        kill_done = true;
      }
    });
    if (kill_done) ++killed;
    for (const std::string& path : cut.done) {
      fs::path copy = stored("up") / fs::path(path).lexically_relative(source.parent_path());
      ASSERT_TRUE(fs::exists(copy))
          << "round " << round << ": " << path << " was counted done and is missing";
      if (fs::is_directory(path)) continue;
      EXPECT_EQ(TempDir::read(copy), TempDir::read(path))
          << "round " << round << ": " << path << " was counted done and is not whole";
    }
    if (kill_done) {
      start_server();
      aim(run.job());
    }
    if (cut.completion == SESSION_EXIT_SUCCESS) break;
  }
  EXPECT_GT(killed, 0) << "the upload ended before any kill";
  EngineAttempt last = run.until_done();
  ASSERT_EQ(last.completion, SESSION_EXIT_SUCCESS) << last.messages << server_->log();
  std::map<std::string, std::string> stored_tree;
  for (const auto& [name, digest] : tree_digest(target))
    if (!is_side_file(name)) stored_tree[name] = digest;
  EXPECT_EQ(stored_tree, tree_digest(source));
}

// "stored '<name>' for alice (<flush>)" lines of a server log: name -> flush.
std::map<std::string, std::string> flushes_logged(const std::string& log) {
  std::map<std::string, std::string> flushes;
  static const std::regex kStored(R"(: stored '([^']*)' for alice \(([^)]*)\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kStored);
       it != std::sregex_iterator(); ++it)
    flushes[(*it)[1]] = (*it)[2];
  return flushes;
}

std::string syncfs_of(const fs::path& folder) {
  struct stat st {};
  stat(folder.c_str(), &st);
  return "syncfs of " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// Half of an upload lands on a second file system: a tmpfs mounted inside the
// storage root. The server is killed at random moments. A file is
// acknowledged only once its bytes are on disk, so every file the engine
// counted done must have been flushed on its own file system (the server logs
// how each stored file was flushed); the finishing attempt leaves both trees
// equal.
TEST_F(E2eTest, EveryFileCountedDoneWasFlushedOnItsOwnFileSystem) {
  if (run_in_private_mounts("a tmpfs inside the storage root")) return;
  const fs::path source = work_ / "src" / "tree";
  std::mt19937 random(kSeed + 2);
  for (int i = 0; i < 240; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s/f%03d.dat", i % 2 ? "mnt" : ".", i);
    write_file(source / name,
               seeded_bytes(1 + random() % 4000, kSeed + 200 + static_cast<uint32_t>(i)));
  }
  const fs::path target = stored("up/tree");
  TmpfsMount mount(target / "mnt", "size=64m");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  const std::string own_flush[] = {syncfs_of(target), syncfs_of(target / "mnt")};
  ASSERT_NE(own_flush[0], own_flush[1]);

  EngineRun run(job("upload", "/up", {source.string()}));
  int checked[2] = {0, 0};                     // files checked outside and inside the mount
  std::map<std::string, std::string> flushes;  // of every server so far
  // Each file counted done after `attempt` was flushed on its own file system.
  auto check = [&](const EngineAttempt& attempt, int round) {
    flushes.merge(flushes_logged(server_->log()));
    for (const std::string& path : attempt.done) {
      if (fs::is_directory(path)) continue;
      const fs::path relative = fs::path(path).lexically_relative(source.parent_path());
      const bool inside = relative.parent_path().filename() == "mnt";
      // Not logged: a killed server stored it unanswered and the next one
      // found it there (its flush came before its name, either way).
      auto flush = flushes.find("up/" + relative.string());
      if (flush == flushes.end()) continue;
      if (flush->second != "fdatasync")
        EXPECT_EQ(flush->second, own_flush[inside]) << "round " << round << ": " << relative;
      ++checked[inside];
    }
  };
  auto logged_stored = [&] {
    const std::string log = server_->log();
    int count = 0;
    for (size_t p = log.find(": stored '"); p != std::string::npos;
         p = log.find(": stored '", p + 1))
      ++count;
    return count;
  };
  for (int round = 0; round < kKills; ++round) {
    // The first kill once files inside the mount were stored too (the walk
    // sends the folder's own files first); later ones anywhere.
    int at =
        std::uniform_int_distribution<int>(round == 0 ? 130 : 1, round == 0 ? 230 : 60)(random);
    bool killed = false;
    EngineAttempt cut = run.attempt([&](session* s) {
      // Until the count is reached, or the attempt ends without it.
      wait_until([&] { return logged_stored() >= at || session_terminating(s); },
                 std::chrono::seconds(60));
      if (logged_stored() >= at) {
        server_->kill();
        killed = true;
      }
    });
    check(cut, round);
    if (killed) {
      start_server();
      aim(run.job());
    }
    if (cut.completion == SESSION_EXIT_SUCCESS) break;
  }
  EngineAttempt last = run.until_done();
  ASSERT_EQ(last.completion, SESSION_EXIT_SUCCESS) << last.messages << server_->log();
  check(last, kKills);
  EXPECT_GT(checked[0], 0) << "no file outside the mount was logged with its flush";
  EXPECT_GT(checked[1], 0) << "no file inside the mount was logged with its flush";
  std::map<std::string, std::string> stored_tree;
  for (const auto& [name, digest] : tree_digest(target))
    if (!is_side_file(name)) stored_tree[name] = digest;
  EXPECT_EQ(stored_tree, tree_digest(source));
}

// Holds the walk of an upload at one entry until the server is dead and the
// session knows it. The filter sees every walked path; it lets all through.
struct WalkHold {
  int at = 0;  // the entry to hold at; 0: none
  std::atomic<int> walked{0};
  Latch reached;
  Latch killed;
};
WalkHold* walk_hold = nullptr;

int hold_the_walk(session* s, const char*, const xvq_stat*) {
  WalkHold& hold = *walk_hold;
  if (++hold.walked == hold.at) {
    hold.reached.open();
    if (hold.killed.wait(std::chrono::seconds(60)))
      wait_until([s] { return session_terminating(s) != 0; }, std::chrono::seconds(60));
  }
  return 1;
}

// The server is killed while the engine walks a large tree and is back before
// the next attempt. That attempt must send the whole tree: what the cut walk
// had found is not all the upload asked for.
TEST_F(E2eTest, AServerKilledDuringTheWalkOfALargeTreeLeavesNoFileUnsent) {
  const fs::path source = work_ / "src" / "tree";
  std::mt19937 random(kSeed + 1);
  constexpr int kFolders = 24, kPerFolder = 50;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kPerFolder; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "d%02d/f%03d.dat", f, i);
      write_file(source / name,
                 seeded_bytes(1 + random() % 3000, kSeed + static_cast<uint32_t>(f * 100 + i)));
    }
  write_file(source / "z-last" / "large.bin", seeded_bytes(3 << 20, kSeed + 7));
  WalkHold hold;
  hold.at = kPerFolder * 5 + 7;  // well before the end of the walk
  walk_hold = &hold;
  EngineJob upload = job("upload", "/up", {source.string()});
  upload.filter = hold_the_walk;
  EngineRun run(upload);
  EngineAttempt cut = run.attempt([&](session*) {
    ASSERT_TRUE(hold.reached.wait(std::chrono::seconds(60)));
    server_->kill();
    hold.killed.open();
  });
  hold.killed.open();
  ASSERT_TRUE(hold.reached.is_open()) << "the walk never reached the entry to hold at\n"
                                      << cut.messages;
  EXPECT_NE(cut.completion, SESSION_EXIT_SUCCESS) << cut.messages;
  // What ended it is the lost connection: the manifest's end that follows
  // the server's death is no lack of memory.
  EXPECT_EQ(cut.completion, SESSION_EXIT_CONNECTION) << cut.messages;
  EXPECT_EQ(cut.messages.find("Insufficient memory"), std::string::npos) << cut.messages;
  start_server();
  aim(run.job());
  EngineAttempt last = run.until_done();
  walk_hold = nullptr;
  ASSERT_EQ(last.completion, SESSION_EXIT_SUCCESS) << last.messages << server_->log();
  EXPECT_EQ(last.stats.files_to_transfer, kFolders * kPerFolder + 1) << last.messages;
  const auto copy = tree_digest(stored("up/tree"));
  int unsent = 0;
  std::string first;
  for (const auto& [name, digest] : tree_digest(source)) {
    auto found = copy.find(name);
    if (found != copy.end() && found->second == digest) continue;
    if (unsent++ == 0) first = name;
  }
  EXPECT_EQ(unsent, 0) << "files not stored whole, the first: " << first;
}

}  // namespace
}  // namespace brevanto::test
