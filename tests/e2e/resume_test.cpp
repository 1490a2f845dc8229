// Transfers cut off by a server that stops, then resumed from the
// checkpoint; cancelled transfers; the bandwidth limit.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLargeSize = 4 * 1000 * 1000 + 321;  // checkpointed: above 1,000,000 bytes

// Rewrites the first `count` bytes of `file` in place, keeping its size and
// modification time, so that only the content tells the change.
void alter_keeping_times(const fs::path& file, size_t count) {
  // Read before the rewrite, which sets a new modification time.
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  std::string content = TempDir::read(file);
  // The complement of a byte always differs from the byte, so each one in the range really
  // changes, whatever the content was.
  for (size_t i = 0; i < count && i < content.size(); ++i) content[i] = static_cast<char>(~content[i]);
  write_file(file, content);
  // utimensat expects the access time first, then the modification time, both here with their
  // nanoseconds.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct ResumeCase {
  const char* name;
  bool alter_end_block;  // the bytes before the checkpoint changed meanwhile
};
void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }
const ResumeCase kResumeCases[] = {
    {"FromTheCheckpoint", false},
    {"FromTheStartWhenTheEndBlockChanged", true},
};

class Resume : public E2eTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, DownloadStoppedByTheServerEndsCorrectOnTheNextAttempt) {
  write_file(stored("in/large.bin"), seeded_bytes(kLargeSize, 11));
  const fs::path destination = work_ / "down";
  fs::create_directories(destination);

  // The gate stands at 1,500,000 bytes, beyond the size from which files are checkpointed, so the
  // cut leaves something to resume. Declared before the run, it is also destroyed after it.
  WriteGate gate(1500 * 1000);
  EngineJob first = job("download", destination.string(), {"in/large.bin"});
  first.file_io = gate.table();
  EngineRun run(first);
  EngineAttempt cut = download_cut_by_the_server(run, gate);
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop here
  // by itself.
  if (HasFailure()) return;
  EXPECT_FALSE(fs::exists(destination / "in" / "large.bin"));

  // The 2,500,000 altered bytes reach well past the gate's 1,500,000, so what was fetched before
  // the cut no longer matches the stored file.
  if (GetParam().alter_end_block) alter_keeping_times(stored("in/large.bin"), 2500 * 1000);
  start_server();
  aim(run.job());
  // The second attempt goes without the gate, which served only to time the cut.
  run.job().file_io = nullptr;
  EngineAttempt resumed = run.attempt();
  ASSERT_EQ(resumed.completion, SESSION_EXIT_SUCCESS) << resumed.messages << server_->log();
  EXPECT_EQ(file_sha256(destination / "in" / "large.bin"), file_sha256(stored("in/large.bin")));
  // A restart receives at least the full 4,000,321 bytes. A resumed download must stay below
  // 3,000,321, which shows that over 1,000,000 bytes were not fetched again.
  if (GetParam().alter_end_block)
    EXPECT_GE(resumed.stats.bytes_received, static_cast<int64_t>(kLargeSize));
  else
    EXPECT_LT(resumed.stats.bytes_received, static_cast<int64_t>(kLargeSize - 1000 * 1000));
}

TEST_P(Resume, UploadStoppedByTheServerEndsCorrectOnTheNextAttempt) {
  const fs::path source = work_ / "src" / "large.bin";
  write_file(source, seeded_bytes(kLargeSize, 12));
  const fs::path work_file = stored("in/#work_file#large.bin");

  // The limit keeps the upload running for seconds after the server's work
  // file has passed the checkpoint size.
  EngineJob first = job("upload", "/in", {source.string()});
  // At this rate the file takes about four seconds, and some 2.5 of them remain when the work file
  // reaches 1,500,000 bytes.
  first.properties["bandwidth_throttle"] = "1000000";
  EngineRun run(first);
  EngineAttempt cut = run.attempt([&](session*) {
    // A failed ASSERT leaves only this callback, with the server still running; the check that the
    // attempt did not succeed follows outside.
    ASSERT_TRUE(wait_until([&] { return size_of(work_file) >= 1500 * 1000; }));
    server_->stop();
  });
  ASSERT_NE(cut.completion, SESSION_EXIT_SUCCESS);
  ASSERT_EQ(cut.files_left, 1) << cut.messages;
  EXPECT_FALSE(fs::exists(stored("in/large.bin")));

  // For an upload the source is the side that changes, while the server keeps the bytes of the old
  // content.
  if (GetParam().alter_end_block) alter_keeping_times(source, 2500 * 1000);
  start_server();
  aim(run.job());
  // Drops the bandwidth limit, which was needed only to catch the first attempt midway.
  run.job().properties.clear();
  EngineAttempt resumed = run.attempt();
  ASSERT_EQ(resumed.completion, SESSION_EXIT_SUCCESS) << resumed.messages << server_->log();
  EXPECT_EQ(file_sha256(stored("in/large.bin")), file_sha256(source));
  if (GetParam().alter_end_block)
    EXPECT_GE(resumed.stats.bytes_sent, static_cast<int64_t>(kLargeSize));
  else
    EXPECT_LT(resumed.stats.bytes_sent, static_cast<int64_t>(kLargeSize - 1000 * 1000));
}

INSTANTIATE_TEST_SUITE_P(Cases, Resume, ::testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

using Cancel = E2eTest;

// A cancelled download leaves the old target as it was, whether the cancel
// comes mid-file or once every byte has arrived and only the file's end is
// still to come.
TEST_F(Cancel, ADownloadCancelledAtAnyWriteKeepsTheOldTarget) {
  // The second gate equals the file's size, so the cancel comes when no content is left to write.
  const struct {
    const char* when;
    std::int64_t gate;
    int seed;
  } cases[] = {
      {"in the middle of the file", 1000 * 1000, 21},
      {"on its last write", kLargeSize, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    write_file(stored("in/large.bin"), seeded_bytes(kLargeSize, c.seed));
    // A folder for each seed, "down-21" and "down-23", keeps leftovers of the first case out of
    // the second.
    const fs::path destination = work_ / ("down-" + std::to_string(c.seed));
    const fs::path target = destination / "in" / "large.bin";
    write_file(target, "the old content\n");

    WriteGate gate(c.gate);
    EngineJob cancelled = job("download", destination.string(), {"in/large.bin"});
    cancelled.file_io = gate.table();
    EngineRun run(cancelled);
    // The order matters: the cancel is requested while the write is still held. With the gate
    // released first, the download could finish before the cancel and end as a success.
    EngineAttempt attempt = run.attempt([&](session* s) {
      ASSERT_TRUE(gate.reached.wait());
      session_cancel(s);
      gate.release.open();
    });
    EXPECT_EQ(attempt.completion, SESSION_EXIT_CANCELLED) << attempt.messages;
    EXPECT_EQ(TempDir::read(target), "the old content\n");
  }
}

TEST_F(Cancel, UploadEndsCancelledAndKeepsTheOldStoredFile) {
  const fs::path source = work_ / "src" / "large.bin";
  write_file(source, seeded_bytes(kLargeSize, 22));
  write_file(stored("in/large.bin"), "the old content\n");

  EngineJob cancelled = job("upload", "/in", {source.string()});
  cancelled.properties["bandwidth_throttle"] = "1000000";
  EngineRun run(cancelled);
  EngineAttempt attempt = run.attempt([&](session* s) {
    // 500,000 bytes are about half a second into a limited upload of four, so the cancel falls in
    // its middle.
    ASSERT_TRUE(wait_until([&] { return size_of(stored("in/#work_file#large.bin")) >= 500 * 1000; }));
    session_cancel(s);
  });
  EXPECT_EQ(attempt.completion, SESSION_EXIT_CANCELLED) << attempt.messages;
  EXPECT_EQ(TempDir::read(stored("in/large.bin")), "the old content\n");
}

TEST_F(E2eTest, UploadStaysWithinTheBandwidthLimit) {
  constexpr int64_t kLimit = 1000 * 1000;  // bytes per second
  const fs::path source = work_ / "src" / "large.bin";
  write_file(source, seeded_bytes(kLargeSize, 31));
  const fs::path work_file = stored("in/#work_file#large.bin");

  EngineJob limited = job("upload", "/in", {source.string()});
  limited.properties["bandwidth_throttle"] = std::to_string(kLimit);
  EngineRun run(limited);
  // Stays 0 if an assertion ends the callback early; the check before the division catches that.
  double seconds = 0;
  // Measured on the server's side, past the start, over 2.5 MB (2.5 s).
  EngineAttempt attempt = run.attempt([&](session*) {
    // The clock starts only at 1,000,000 bytes, which leaves connecting and the first burst out of
    // the measured rate.
    ASSERT_TRUE(wait_until([&] { return size_of(work_file) >= 1000 * 1000; }));
    auto from = std::chrono::steady_clock::now();
    // A negative size ends the wait as well, so it does not run on to its timeout once the work
    // file can no longer be measured.
    ASSERT_TRUE(wait_until([&] {
      return size_of(work_file) >= 3500 * 1000 || size_of(work_file) < 0;
    }));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  });
  ASSERT_EQ(attempt.completion, SESSION_EXIT_SUCCESS) << attempt.messages;
  ASSERT_GT(seconds, 0);
  // From 1,000,000 to 3,500,000 bytes: 2.5 seconds give exactly the limit. The bounds below accept
  // roughly 2.27 to 3.57 seconds.
  double rate = 2500 * 1000 / seconds;
  // Never above the limit; below it only by what a busy machine may cost.
  EXPECT_LE(rate, 1.1 * kLimit) << seconds << " s";
  EXPECT_GE(rate, 0.7 * kLimit) << seconds << " s";
  EXPECT_EQ(file_sha256(stored("in/large.bin")), file_sha256(source));
}

}  // namespace
}  // namespace brevanto::test
