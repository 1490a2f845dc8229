// The transfer server killed with SIGKILL at random moments of an upload of
// many small files, then the upload resumed against a new server over the
// same storage. The server acknowledges files only once they are stored, in
// groups while the next ones arrive; so after every kill each file the
// engine counted as done must be there whole, and the finishing attempt
// leaves both trees equal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

#include "tests/e2e/e2e_fixture.h"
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
