// The transfer server killed with SIGKILL at random moments of an upload of
// many small files, then the upload resumed against a new server over the
// same storage. The server acknowledges files only once they are stored, in
// groups while the next ones arrive; so after every kill each file the
// engine counted as done must be there whole, and the finishing attempt
// leaves both trees equal.

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace brevanto::test
