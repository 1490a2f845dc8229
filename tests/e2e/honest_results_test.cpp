// What a transfer reports is what happened: a source that changes while it
// is sent is never stored under its name in that attempt (the next attempt
// describes it anew and sends it whole), and names that are not there or not
// sent count, so that the transfer does not end as a success.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/unprivileged.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSize = 300 * 1000;  // a few data elements

// The engine's file functions, with the source changed by `change` right
// after the first read from it.
class ChangeAfterFirstRead {
 public:
  ChangeAfterFirstRead(fs::path file, void (*change)(const fs::path&))
      : file_(std::move(file)), change_(change) {
    io_ops_init_default(&defaults_, nullptr);
    table_ = defaults_;
    table_.context = this;
    table_.xvq_read = &ChangeAfterFirstRead::read;
  }
  const jhx_file_io_interface* table() const { return &table_; }

 private:
  static ssize_t read(void* context, int handle, void* buffer, size_t size) {
    auto* self = static_cast<ChangeAfterFirstRead*>(context);
    ssize_t got = self->defaults_.xvq_read(self->defaults_.context, handle, buffer, size);
    if (got > 0 && !self->changed_.exchange(true)) self->change_(self->file_);
    return got;
  }

  fs::path file_;
  void (*change_)(const fs::path&);
  jhx_file_io_interface table_{};
  jhx_file_io_interface defaults_{};
  std::atomic<bool> changed_{false};
};

void shrink(const fs::path& file) { fs::resize_file(file, kSize / 2); }

void grow(const fs::path& file) {
  FILE* out = std::fopen(file.c_str(), "ab");
  std::fputs("more at the end", out);
  std::fclose(out);
}

// Same size, other bytes, a later time: only the time tells.
void rewrite(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string other = seeded_bytes(kSize, 99);
  EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

struct Change {
  const char* what;
  void (*change)(const fs::path&);
};

class ChangedSource : public E2eTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangedSource, NeverLandsUnderItsNameAndIsSentAsItIsNowByTheNextAttempt) {
  const fs::path source = work_ / "src" / "changing.bin";
  write_file(source, seeded_bytes(kSize, 7));
  ChangeAfterFirstRead hook(source, GetParam().change);
  EngineJob changing = job("upload", "/in", {source.string()});
  changing.file_io = hook.table();
  EngineRun run(changing);

  EngineAttempt first = run.attempt();
  EXPECT_EQ(first.completion, SESSION_EXIT_TRANSFER_ERRORS) << first.messages << server_->log();
  EXPECT_NE(first.messages.find("Source file '" + source.string() + "' changed while it was sent"),
            std::string::npos)
      << first.messages;
  EXPECT_EQ(first.stats.files_failed, 1) << first.messages;
  EXPECT_FALSE(fs::exists(stored("in/changing.bin"))) << "stored with content of no moment";

  run.job().file_io = nullptr;
  EngineAttempt second = run.attempt();
  ASSERT_EQ(second.completion, SESSION_EXIT_SUCCESS) << second.messages << server_->log();
  EXPECT_EQ(file_sha256(stored("in/changing.bin")), file_sha256(source));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedSource,
                         ::testing::Values(Change{"shrinks", shrink}, Change{"grows", grow},
                                           Change{"rewritten", rewrite}),
                         [](const auto& info) { return std::string(info.param.what); });

void remove(const fs::path& file) { fs::remove(file); }

void close_folder(const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::none); }

// A source that can no longer be looked at once its last bytes are read is
// named by what happened to it, and the server keeps no work file of it: a
// file this small keeps no checkpoint, so nothing could resume from it.
TEST_F(E2eTest, ASourceRemovedOrClosedWhileItIsSentIsNamedSoAndLeavesNoWorkFile) {
  RUN_AS_UNPRIVILEGED_USER(
      {{"BREVANTO_TRANSFER_SERVER", TransferServerFixture::program().string()}});
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    int completion;
    const char* message;  // the engine's, after the path
    const char* abort;    // the server's log of the engine's abort, after the path
  } const cases[] = {
      {"removed", remove, SESSION_EXIT_MISSING_FILE, "' changed while it was sent: it was removed",
       "' changed while it was sent: it was removed"},
      {"closed", close_folder, SESSION_EXIT_TRANSFER_ERRORS,
       "' could not be read while it was sent: Permission denied",
       "' cannot be read: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = work_ / c.name / "source.bin";
    write_file(source, seeded_bytes(kSize, 8));
    ChangeAfterFirstRead hook(source, c.change);
    EngineJob sending = job("upload", std::string("/") + c.name, {source.string()});
    sending.file_io = hook.table();
    EngineRun run(sending);
    EngineAttempt first = run.attempt();
    fs::permissions(source.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(first.completion, c.completion) << first.messages << server_->log();
    EXPECT_NE(first.messages.find(source.string() + c.message), std::string::npos)
        << first.messages;
    EXPECT_EQ(first.messages.find("Unable to open source file"), std::string::npos)
        << "the file was open: " << first.messages;
    EXPECT_NE(server_->log().find(source.string() + c.abort), std::string::npos)
        << server_->log();
    EXPECT_FALSE(fs::exists(stored(std::string(c.name) + "/source.bin")));
    EXPECT_FALSE(fs::exists(stored(std::string(c.name) + "/#work_file#source.bin")))
        << "kept though nothing can resume from it";
  }
}

TEST_F(E2eTest, NamesNotStoredAmongOthersCountAndEndTheDownloadAsMissing) {
  write_file(stored("in/here.bin"), seeded_bytes(1000, 1));
  const fs::path destination = work_ / "down";
  fs::create_directories(destination);
  EngineRun download(job("download", destination.string(),
                         {"in/here.bin", "in/nowhere.bin", "in/gone/either.bin"}));
  EngineAttempt down = download.attempt();
  EXPECT_EQ(down.completion, SESSION_EXIT_MISSING_FILE) << down.messages << server_->log();
  EXPECT_EQ(down.stats.files_transferred, 1);
  EXPECT_EQ(down.stats.files_missing, 2) << down.messages;
  EXPECT_NE(down.messages.find("File 'in/nowhere.bin' could not be located"), std::string::npos)
      << down.messages;
  EXPECT_EQ(file_sha256(destination / "in" / "here.bin"), file_sha256(stored("in/here.bin")));
}

TEST_F(E2eTest, LinksInAFolderThatAreNotFollowedCountAndEndTheUploadAsMissing) {
  const fs::path tree = work_ / "src" / "tree";
  write_file(tree / "file.bin", seeded_bytes(1000, 2));
  fs::create_symlink("file.bin", tree / "to file");
  fs::create_symlink("/etc", tree / "to etc");
  EngineRun upload(job("upload", "/in", {tree.string()}));
  EngineAttempt up = upload.attempt();
  EXPECT_EQ(up.completion, SESSION_EXIT_MISSING_FILE) << up.messages << server_->log();
  EXPECT_EQ(up.stats.files_transferred, 1);
  EXPECT_EQ(up.stats.files_missing, 2) << up.messages;
  EXPECT_TRUE(fs::exists(stored("in/tree/file.bin")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stored("in/tree/to file"))));
}

// A later attempt describes only what the earlier one left on its restart
// list: the links it did not send must count there again, or a restarted
// upload would end as a success without them.
TEST_F(E2eTest, LinksNotSentCountAsMissingInEveryAttemptOfAResumedUpload) {
  const fs::path tree = work_ / "src" / "tree";
  const fs::path changing = tree / "changing.bin";
  write_file(changing, seeded_bytes(kSize, 3));
  fs::create_symlink("changing.bin", tree / "to file");
  ChangeAfterFirstRead hook(changing, grow);
  EngineJob upload = job("upload", "/in", {tree.string()});
  upload.file_io = hook.table();
  EngineRun run(upload);

  EngineAttempt first = run.attempt();
  EXPECT_EQ(first.completion, SESSION_EXIT_TRANSFER_ERRORS) << first.messages << server_->log();
  EXPECT_EQ(first.stats.files_failed, 1) << first.messages;
  EXPECT_EQ(first.stats.files_missing, 1) << first.messages;

  run.job().file_io = nullptr;
  EngineAttempt second = run.attempt();
  EXPECT_EQ(second.completion, SESSION_EXIT_MISSING_FILE) << second.messages << server_->log();
  EXPECT_EQ(second.stats.files_transferred, 1) << second.messages;
  EXPECT_EQ(second.stats.files_missing, 1) << second.messages;
  EXPECT_EQ(second.stats.files_to_transfer, 2) << second.messages;
  EXPECT_EQ(file_sha256(stored("in/tree/changing.bin")), file_sha256(changing));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stored("in/tree/to file"))));

  // And again in the attempt after that, which has nothing left to send.
  EngineAttempt third = run.attempt();
  EXPECT_EQ(third.completion, SESSION_EXIT_MISSING_FILE) << third.messages << server_->log();
  EXPECT_EQ(third.stats.files_missing, 1) << third.messages;
}

// What the user cannot read in a sent tree (a folder, a file) is named by its
// own path and counts as failed; every readable file arrives, the transfer
// ends as a partial one, and the next attempt sends none of them again.
TEST_F(E2eTest, WhatCannotBeReadInATreeFailsAloneAndTheRestArrivesOnce) {
  RUN_AS_UNPRIVILEGED_USER(
      {{"BREVANTO_TRANSFER_SERVER", TransferServerFixture::program().string()}});
  const fs::path tree = work_ / "src" / "tree";
  const char* readable[] = {"top.txt", "a/one.bin", "c/two.bin"};
  for (const char* name : readable) write_file(tree / name, seeded_bytes(20000, 4));
  write_file(tree / "b" / "hidden.bin", seeded_bytes(100, 5));
  write_file(tree / "c" / "closed.bin", seeded_bytes(100, 6));
  fs::permissions(tree / "b", fs::perms::none);
  fs::permissions(tree / "c" / "closed.bin", fs::perms::none);
  EngineRun run(job("upload", "/in", {tree.string()}));

  EngineAttempt first = run.attempt();
  EXPECT_EQ(first.completion, SESSION_EXIT_TRANSFER_ERRORS) << first.messages << server_->log();
  EXPECT_EQ(first.stats.files_transferred, 3) << first.messages;
  EXPECT_EQ(first.stats.files_failed, 2) << first.messages;
  EXPECT_NE(first.messages.find("'" + (tree / "b").string() + "': Permission denied"),
            std::string::npos)
      << first.messages;
  EXPECT_NE(first.messages.find("'" + (tree / "c" / "closed.bin").string() + "'"),
            std::string::npos)
      << first.messages;
  for (const char* name : readable)
    EXPECT_EQ(file_sha256(stored(std::string("in/tree/") + name)), file_sha256(tree / name))
        << name;
  EXPECT_FALSE(fs::exists(stored("in/tree/b/hidden.bin")));

  EngineAttempt second = run.attempt();
  fs::permissions(tree / "b", fs::perms::owner_all);
  EXPECT_EQ(second.completion, SESSION_EXIT_TRANSFER_ERRORS) << second.messages << server_->log();
  EXPECT_EQ(second.stats.files_transferred, 3) << second.messages;
  EXPECT_EQ(second.stats.files_failed, 2) << second.messages;
  EXPECT_EQ(second.stats.target_file_bytes, 0) << "sent again:\n" << second.messages;
}

}  // namespace
}  // namespace brevanto::test
