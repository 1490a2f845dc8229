// What a download does to a destination that already holds the file: a new
// version beside it when asked for, the old file intact when the disk fills.

#include <gtest/gtest.h>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tmpfs_mount.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

// Every regular file of `folder` by name and content digest.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = file_sha256(entry.path());
  return files;
}

using Collision = E2eTest;

TEST_F(Collision, VersionHandlingKeepsTheOldFileAndStoresTheNewOneBesideIt) {
  // Sizes differ: equal size and time is the engine's test for the same file.
  write_file(stored("in/report.txt"), "the new report, longer\n");
  const fs::path destination = work_ / "down";
  const fs::path folder = destination / "in";
  write_file(folder / "report.txt", "the old report\n");
  const std::string old_digest = file_sha256(folder / "report.txt");
  const std::string new_digest = file_sha256(stored("in/report.txt"));

  EngineJob versioned = job("download", destination.string(), {"in/report.txt"});
  versioned.properties["file_collision_handling"] = "version";
  EngineRun first(versioned);
  EngineAttempt attempt = first.attempt();
  ASSERT_EQ(attempt.completion, SESSION_EXIT_SUCCESS) << attempt.messages;
  auto after_first = files_in(folder);
  ASSERT_EQ(after_first.size(), 2u) << attempt.messages;
  EXPECT_EQ(after_first["report.txt"], old_digest);
  std::string version;
  for (const auto& [name, digest] : after_first)
    if (name != "report.txt") version = name;
  EXPECT_EQ(after_first[version], new_digest) << version;

  // The same file again finds its version already there and adds none.
  EngineRun again(versioned);
  attempt = again.attempt();
  ASSERT_EQ(attempt.completion, SESSION_EXIT_SUCCESS) << attempt.messages;
  EXPECT_EQ(files_in(folder), after_first);

  // Changed on the server, it becomes the next version; none is overwritten.
  write_file(stored("in/report.txt"), "the newest report, longer still\n");
  EngineRun changed(versioned);
  attempt = changed.attempt();
  ASSERT_EQ(attempt.completion, SESSION_EXIT_SUCCESS) << attempt.messages;
  auto after_change = files_in(folder);
  EXPECT_EQ(after_change.size(), 3u);
  for (const auto& [name, digest] : after_first) EXPECT_EQ(after_change[name], digest) << name;
}

using DiskFull = E2eTest;

// The destination is a 1 MB tmpfs in a mount namespace of the test's own.
TEST_F(DiskFull, DownloadFailsTheFileWithAClearMessageAndKeepsTheOldTarget) {
  if (run_in_private_mounts("a small tmpfs as the destination")) return;
  const fs::path destination = work_ / "down";
  TmpfsMount mount(destination, "size=1m");
  ASSERT_TRUE(mount.mounted()) << mount.error();

  write_file(stored("in/large.bin"), seeded_bytes(3 * 1000 * 1000, 41));
  const fs::path target = destination / "in" / "large.bin";
  write_file(target, "the old content\n");

  EngineRun run(job("download", destination.string(), {"in/large.bin"}));
  EngineAttempt attempt = run.attempt();
  // The engine takes the file again as often as it retries, then counts it
  // failed and the transfer ends at once, not at the server's idle time-out.
  EXPECT_EQ(attempt.completion, SESSION_EXIT_TRANSFER_ERRORS) << attempt.messages;
  EXPECT_EQ(attempt.stats.files_failed, 1);
  EXPECT_NE(attempt.messages.find("No space left on device"), std::string::npos) << attempt.messages;
  EXPECT_EQ(TempDir::read(target), "the old content\n");
}

// The upload's target folder on the server is a 1 MB tmpfs. A file the
// server gives up for lack of space is sent once in the attempt, not again
// and again: over UDP the server's abort comes late, and every resend moved
// the whole file for nothing. The attempt ends with the cause, the server
// keeps no work file of it (it would fill the disk), and the file that fits
// is stored.
class FullServerDisk : public E2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FullServerDisk, AFileGivenUpForLackOfSpaceIsNotSentAgainInTheAttempt) {
  if (run_in_private_mounts("a small tmpfs as the upload's target folder")) return;
  TmpfsMount mount(stored("up"), "size=1m");
  ASSERT_TRUE(mount.mounted()) << mount.error();
  const fs::path source = work_ / "src" / "tree";
  write_file(source / "large.bin", seeded_bytes(3 * 1000 * 1000, 51));
  write_file(source / "small.bin", seeded_bytes(2000, 52));

  EngineJob upload = job("upload", "/up", {source.string()});
  if (std::string(GetParam()) == "udp") {
    upload.scheme = "yzqwan";
    upload.properties["allow_udp"] = "yes";
  }
  EngineRun run(upload);
  EngineAttempt attempt = run.attempt();
  EXPECT_EQ(attempt.completion, SESSION_EXIT_TRANSFER_ERRORS) << attempt.messages;
  EXPECT_EQ(attempt.stats.files_failed, 1) << attempt.messages;
  const std::string cause = "No space left on device";
  size_t told = 0;
  for (size_t at = attempt.messages.find(cause); at != std::string::npos;
       at = attempt.messages.find(cause, at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << "the file was sent again after the server gave it up\n"
                      << attempt.messages;
  EXPECT_EQ(attempt.messages.find("Retry count exhausted"), std::string::npos) << attempt.messages;
  EXPECT_EQ(file_sha256(stored("up/tree/small.bin")), file_sha256(source / "small.bin"));
  EXPECT_FALSE(fs::exists(stored("up/tree/large.bin")));
  // Nor does its work file hold the space the next file needs.
  EXPECT_FALSE(fs::exists(stored("up/tree/#work_file#large.bin")));
}

INSTANTIATE_TEST_SUITE_P(Transports, FullServerDisk, ::testing::Values("tcp", "udp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace brevanto::test
