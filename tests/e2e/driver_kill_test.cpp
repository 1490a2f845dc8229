// brevanto-engine-drive killed with SIGKILL at random moments of an upload
// and of a download; the next run finishes the job. After every kill each
// target holds either its old or its new full content, and after every
// finishing run both trees are equal by SHA-256. A file resumed over UDP
// after a kill is stored as one sent whole is, and the next run skips it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tied_process.h"
#include "tests/support/unprivileged.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;
constexpr uint32_t kSeed = 20261214;

// The files of round `round`: new content and new sizes every round, so that
// neither side can take a file of the last round for this one.
void make_round_tree(const fs::path& root, int round) {
  struct File {
    const char* name;
    size_t size;
  };
  const File files[] = {
      {"large one.bin", 2500 * 1000}, {"nested/deeper/large two.bin", 1200 * 1000},
      {"nested/medium.bin", 300 * 1000}, {"nested/small.txt", 100}, {"Grüße.txt", 64001},
  };
  uint32_t seed = kSeed + static_cast<uint32_t>(round) * 100;
  for (const File& file : files)
    write_file(root / file.name, seeded_bytes(file.size + static_cast<size_t>(round), seed++));
}

bool is_side_file(const std::string& name) {
  std::string leaf = fs::path(name).filename().string();
  return leaf.rfind("#work_file#", 0) == 0 || leaf.rfind("#chkpt_file#", 0) == 0;
}

// The tree without the resume side files.
std::map<std::string, std::string> targets(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& [name, digest] : tree_digest(root))
    if (!is_side_file(name)) files[name] = digest;
  return files;
}

// The driver as a child process, its password on standard input; `command`
// runs it (the driver itself when empty).
class Driver {
 public:
  Driver(const fs::path& log, const std::vector<std::string>& arguments,
         std::vector<std::string> command = {}) {
    if (command.empty()) command.push_back(BREVANTO_ENGINE_DRIVE_PROGRAM);
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    ProgramStart how;
    how.arguments = command;
    how.arguments.insert(how.arguments.end(), arguments.begin(), arguments.end());
    how.dup(input[0], STDIN_FILENO).open(STDOUT_FILENO, log, O_WRONLY | O_CREAT | O_APPEND);
    how.dup(STDOUT_FILENO, STDERR_FILENO);
    const int error = start_tied(how, pid_);
    close(input[0]);
    if (error != 0) {
      close(input[1]);
      ADD_FAILURE() << "cannot start the driver: " << strerror(error);
      return;
    }
    static const char kPassword[] = "alice-password\n";
    EXPECT_EQ(write(input[1], kPassword, sizeof kPassword - 1), static_cast<ssize_t>(sizeof kPassword - 1));
    close(input[1]);
  }
  ~Driver() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the end (bounded); the exit status, -1 when killed or too late.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) return -1;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) {
    if (pid_ > 0 && !ended_) ::kill(pid_, sig);
  }
  // Kills it after `delay` unless it ended before; true when it was killed.
  bool kill_after(std::chrono::microseconds delay) {
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    if (ended) {
      ended_ = true;
      return false;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

class DriverKilled : public E2eTest {
 protected:
  std::vector<std::string> arguments(const std::string& direction, const std::string& destination,
                                     const std::string& file) const {
    return {"--port", std::to_string(server_->port()), "--server", "localhost", "--ca",
            server_->ca_file().string(), "--user", "alice", "--no-progress", "--attempts", "3",
            direction, destination, file};
  }
  // Runs the driver to its end; the time it took.
  std::chrono::microseconds finish(const std::vector<std::string>& args) {
    auto from = std::chrono::steady_clock::now();
    Driver driver(log_, args);
    EXPECT_EQ(driver.wait(), 0) << TempDir::read(log_) << server_->log();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from);
  }
  // Each target is its old or its new content, never anything between.
  static void expect_old_or_new(const std::map<std::string, std::string>& seen,
                                const std::map<std::string, std::string>& old_tree,
                                const std::map<std::string, std::string>& new_tree, int round) {
    for (const auto& [name, digest] : seen) {
      auto old_file = old_tree.find(name);
      auto new_file = new_tree.find(name);
      bool is_old = old_file != old_tree.end() && old_file->second == digest;
      bool is_new = new_file != new_tree.end() && new_file->second == digest;
      EXPECT_TRUE(is_old || is_new) << "round " << round << ": " << name << " is partial";
    }
  }

  // Round 0 moves the first tree undisturbed and tells how long a run takes;
  // every further round changes the source, kills a run at a random moment
  // within that time and lets the next run finish.
  void kill_and_resume(const std::vector<std::string>& args, const fs::path& source,
                       const fs::path& target) {
    make_round_tree(source, 0);
    std::chrono::microseconds whole = finish(args);
    ASSERT_EQ(targets(target), tree_digest(source));
    for (int round = 1; round <= kRounds; ++round) {
      auto old_tree = targets(target);
      make_round_tree(source, round);
      auto new_tree = tree_digest(source);
      {
        Driver driver(log_, args);
        std::uniform_int_distribution<int64_t> moment(0, whole.count());
        driver.kill_after(std::chrono::microseconds(moment(random_)));
      }
      expect_old_or_new(targets(target), old_tree, new_tree, round);
      finish(args);
      ASSERT_EQ(targets(target), new_tree) << "round " << round;
    }
  }

  fs::path log_ = work_ / "driver.log";
  std::mt19937 random_{kSeed};
};

TEST_F(DriverKilled, UploadResumedAfterEveryKillEndsWithIdenticalTrees) {
  const fs::path source = work_ / "src" / "tree";
  kill_and_resume(arguments("upload", "/up", source.string()), source, stored("up/tree"));
}

TEST_F(DriverKilled, DownloadResumedAfterEveryKillEndsWithIdenticalTrees) {
  const fs::path destination = work_ / "down";
  fs::create_directories(destination);
  kill_and_resume(arguments("download", destination.string(), "in/tree"), stored("in/tree"),
                  destination / "in" / "tree");
}

// A file resumed after a kill is stored with its source's time whatever else
// the killed run met (here a file beside it that cannot be read), so the run
// after the one that finished it skips it. Over UDP the server hears of the
// kill only once the session falls silent, seconds later: the transfer left
// there must not touch the file the next run has resumed and stored.
TEST_F(DriverKilled, AFileResumedOverUdpBesideAnUnreadableOneIsSkippedByTheRunAfter) {
  // What the driver reads lies where the unprivileged user may read it.
  TempDir shared("/tmp");
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec | fs::perms::others_read);
  std::string why_not;
  const std::vector<std::string> command =
      unprivileged_command(BREVANTO_ENGINE_DRIVE_PROGRAM, shared.path(), "/nonexistent", &why_not);
  if (command.empty()) GTEST_SKIP() << why_not;
  const fs::path tree = shared / "tree";
  const fs::path big = tree / "big.bin";
  write_file(big, seeded_bytes(5 * 1000 * 1000, kSeed));
  write_file(tree / "closed.bin", seeded_bytes(1000, kSeed + 1));
  fs::permissions(tree / "closed.bin", fs::perms::none);
  const fs::path ca = shared / "ca.pem";
  fs::copy_file(server_->ca_file(), ca);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> args = arguments("upload", "/up", tree.string());
  *(std::find(args.begin(), args.end(), "--ca") + 1) = ca.string();
  args.insert(args.begin(), {"--transport", "udp"});
  const fs::path stored_big = stored("up/tree/big.bin");
  auto run = [&] {
    Driver driver(log_, args, command);
    return driver.wait();
  };

  {
    // At 1 MB/s the driver still has most of the file to send when the
    // server is held; on loopback without a ceiling all of it may be gone.
    std::vector<std::string> slow = args;
    slow.insert(slow.begin(), {"--set", "udp.ceiling=1000000"});
    Driver killed(log_, slow, command);
    ASSERT_TRUE(wait_until([&] { return size_of(stored("up/tree/#work_file#big.bin")) >= 1100000; },
                           std::chrono::seconds(60)))
        << TempDir::read(log_) << server_->log();
    // The server is held while the driver goes on sending and is killed: what
    // it sent last comes in one go after the kill, its last element cut off.
    server_->signal(SIGSTOP);
    bool sent_on = wait_until([&] { return server_->udp_bytes_waiting() >= 200000; },
                              std::chrono::seconds(10));
    bool was_killed = killed.kill_after(std::chrono::microseconds(0));
    server_->signal(SIGCONT);
    ASSERT_TRUE(sent_on) << "the driver sent nothing more";
    ASSERT_TRUE(was_killed) << "ended before the kill";
  }
  EXPECT_NE(run(), 0) << "the unreadable file fails";
  ASSERT_NE(server_->log().find("offering to resume 'up/tree/big.bin'"), std::string::npos)
      << server_->log();
  ASSERT_EQ(file_sha256(stored_big), file_sha256(big)) << TempDir::read(log_);
  // The killed run's transfer ends on the server once its silence tells.
  ASSERT_TRUE(
      wait_until([&] { return !server_->holds_open(stored_big); }, std::chrono::seconds(60)));
  struct stat source {};
  struct stat resumed {};
  ASSERT_EQ(stat(big.c_str(), &source), 0);
  ASSERT_EQ(stat(stored_big.c_str(), &resumed), 0);
  EXPECT_EQ(resumed.st_mtim.tv_sec, source.st_mtim.tv_sec);
  EXPECT_EQ(resumed.st_mtim.tv_nsec, 0);

  EXPECT_NE(run(), 0);
  struct stat after {};
  ASSERT_EQ(stat(stored_big.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, resumed.st_ino) << "sent whole again:\n" << TempDir::read(log_);
  const std::string said = TempDir::read(log_);
  const std::string skipped = "brevanto-engine-drive: files 0 transferred, 1 skipped, 1 failed";
  const size_t summary = said.rfind("brevanto-engine-drive: files ");
  ASSERT_NE(summary, std::string::npos) << said;
  EXPECT_EQ(said.compare(summary, skipped.size(), skipped), 0) << said.substr(summary);
}

// The arguments of an upload of `file` to "/<folder>" whose data the engine
// paces to `bytes_per_second`, so that a test finds it mid-file.
std::vector<std::string> paced(std::vector<std::string> args, int64_t bytes_per_second) {
  args.insert(args.begin(), {"--set", "bandwidth_throttle=" + std::to_string(bytes_per_second)});
  return args;
}

ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An upload's data channel that ends mid-file (the engine killed) keeps the
// file's work file only where a checkpoint vouches for it, so that a resume
// can use it; a file of up to 1000000 bytes keeps none, so its work file
// would only stay until that file came again, which may be never.
TEST_F(DriverKilled, AWorkFileNothingCanResumeFromGoesWhenTheDataChannelEndsMidFile) {
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  } const cases[] = {
      {"800 kB.bin", 800 * 1000, false},
      {"2500 kB.bin", 2500 * 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = work_ / "src" / c.name;
    write_file(source, seeded_bytes(c.size, kSeed));
    const fs::path work_file = stored(std::string("cut/#work_file#") + c.name);
    const fs::path checkpoint = stored(std::string("cut/#chkpt_file#") + c.name);
    {
      // About four seconds for the file: the kill finds it in flight.
      Driver driver(log_, paced(arguments("upload", "/cut", source.string()),
                                static_cast<int64_t>(c.size / 4)));
      ASSERT_TRUE(wait_until([&] { return size_of(work_file) > 0; }, std::chrono::seconds(60)))
          << TempDir::read(log_) << server_->log();
      ASSERT_TRUE(driver.kill_after(std::chrono::microseconds(0))) << "ended before the kill";
    }
    ASSERT_TRUE(wait_until([&] { return !server_->holds_open(work_file); }, std::chrono::seconds(30)))
        << "the data channel did not end";
    if (c.kept) {
      EXPECT_TRUE(fs::exists(work_file)) << "kept for a resume";
      EXPECT_TRUE(fs::exists(checkpoint));
    } else {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(work_file); }, std::chrono::seconds(10)))
          << "kept though nothing can resume from it";
      EXPECT_FALSE(fs::exists(checkpoint));
    }
    EXPECT_FALSE(fs::exists(stored(std::string("cut/") + c.name)));
  }
}

// The engine of a transfer whose data channel is held (here stopped) may be
// followed by another transfer of the same file, which makes a new work file
// under the name. When the first channel then ends, the work file under the
// name is not its own: it stays, and the second transfer stores its file.
TEST_F(DriverKilled, AnEndingDataChannelLeavesTheWorkFileALaterTransferMadeUnderTheName) {
  const fs::path source = work_ / "src" / "shared.bin";
  write_file(source, seeded_bytes(800 * 1000, kSeed));
  const fs::path work_file = stored("same/#work_file#shared.bin");
  const std::vector<std::string> args =
      paced(arguments("upload", "/same", source.string()), 200 * 1000);
  Driver first(log_, args);
  ASSERT_TRUE(wait_until([&] { return size_of(work_file) > 0; }, std::chrono::seconds(60)))
      << TempDir::read(log_) << server_->log();
  first.signal(SIGSTOP);
  const ino_t held = inode_of(work_file);
  Driver second(log_, args);
  ASSERT_TRUE(wait_until(
      [&] {
        const ino_t now = inode_of(work_file);
        return now != 0 && now != held && size_of(work_file) > 0;
      },
      std::chrono::seconds(60)))
      << TempDir::read(log_) << server_->log();
  ASSERT_TRUE(first.kill_after(std::chrono::microseconds(0)));
  ASSERT_TRUE(wait_until([&] { return count(server_->log(), "closed the data channel") > 0; },
                         std::chrono::seconds(30)))
      << server_->log();
  EXPECT_TRUE(server_->holds_open(work_file)) << "the later transfer's work file went";
  EXPECT_EQ(second.wait(), 0) << TempDir::read(log_) << server_->log();
  EXPECT_EQ(file_sha256(stored("same/shared.bin")), file_sha256(source));
  std::istringstream lines(server_->log());
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.find("WARN") != std::string::npos && line.find("shared.bin") != std::string::npos)
        << line;
}

// The files the driver's engine counted done, by the trace line it writes
// (unbuffered) as it counts each one.
std::vector<std::string> counted_done(const fs::path& trace) {
  static const std::string kMark = "Doing the file completion processing for file '";
  std::vector<std::string> done;
  std::istringstream lines(TempDir::read(trace));
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    size_t from = at + kMark.size();
    size_t to = line.find("', sequence ", from);
    if (to != std::string::npos) done.push_back(line.substr(from, to - from));
  }
  return done;
}

int whole_files(const fs::path& folder) {
  std::error_code ignored;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.is_regular_file(ignored) && !is_side_file(entry.path().string())) ++count;
  return count;
}

// Many small files downloaded while the driver is killed at random moments:
// a file counts done only once it is on disk under its own name, so each one
// the killed run counted done is there whole, no file under its own name is
// partial, and the next run finishes the rest.
TEST_F(DriverKilled, EveryFileCountedDoneSurvivesADriverKilledDuringAManyFileDownload) {
  constexpr int kFiles = 600;
  constexpr int kKills = 3;
  const fs::path source = stored("in/many");
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    write_file(source / name, seeded_bytes(1 + random_() % 6000, kSeed + static_cast<uint32_t>(i)));
  }
  const fs::path destination = work_ / "down";
  fs::create_directories(destination);
  const fs::path target = destination / "in" / "many";
  auto args = [&](const fs::path& trace) {
    std::vector<std::string> a = arguments("download", destination.string(), "in/many");
    a.insert(a.begin(), {"--trace", trace.string()});
    return a;
  };
  const auto source_tree = tree_digest(source);
  int checked = 0;
  int killed = 0;
  for (int round = 0; round < kKills; ++round) {
    int already = whole_files(target);
    if (already >= kFiles - 1) break;
    int at = std::uniform_int_distribution<int>(already + 1, kFiles - 1)(random_);
    fs::path trace = work_ / ("trace-" + std::to_string(round) + ".txt");
    {
      Driver driver(log_, args(trace));
      if (wait_until([&] { return whole_files(target) >= at; }, std::chrono::seconds(60)) &&
          driver.kill_after(std::chrono::microseconds(0)))
        ++killed;
    }
    for (const std::string& path : counted_done(trace)) {
      ASSERT_TRUE(fs::exists(path))
          << "round " << round << ": " << path << " was counted done and is missing";
      if (fs::is_directory(path)) continue;
      EXPECT_EQ(TempDir::read(path), TempDir::read(source / fs::path(path).filename()))
          << "round " << round << ": " << path << " was counted done and is not whole";
      ++checked;
    }
    for (const auto& [name, digest] : targets(target)) {
      auto original = source_tree.find(name);
      ASSERT_NE(original, source_tree.end()) << "round " << round << ": " << name;
      EXPECT_EQ(digest, original->second) << "round " << round << ": " << name << " is partial";
    }
  }
  EXPECT_GT(killed, 0) << "the download ended before any kill";
  EXPECT_GT(checked, 0) << "no run counted a file done before it was killed";
  finish(arguments("download", destination.string(), "in/many"));
  EXPECT_EQ(targets(target), source_tree);
}

}  // namespace
}  // namespace brevanto::test
