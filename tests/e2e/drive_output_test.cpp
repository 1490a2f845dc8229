// What the drive programs leave behind them: files that arrive with the modes
// a user expects, and a standard error that a pipe or a log file can take
// (the live progress line only on a terminal).

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scoped_umask.h"
#include "tests/support/tied_process.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

struct Program {
  const char* name;
  const char* path;
};
const Program kPrograms[] = {
    {"engine_drive", BREVANTO_ENGINE_DRIVE_PROGRAM},
    {"transfer_drive", BREVANTO_TRANSFER_DRIVE_PROGRAM},
};
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything the program wrote to its terminal until it ended, the password
// typed at its prompt; -1 as the exit status when it did not end in time.
ProgramRun run_on_terminal(const std::vector<std::string>& command, const std::string& password) {
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ProgramRun run;
  int master = -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    tie_to_parent(parent);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  bool typed = false;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
      if (n <= 0 && ended) break;  // the terminal is closed and drained
    } else if (ended) {
      break;
    }
    if (!typed && run.output.find("Password") != std::string::npos) {
      const std::string line = password + "\n";
      typed = ::write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  ::close(master);
  return run;
}

class DriveOutput : public E2eTest, public ::testing::WithParamInterface<Program> {
 protected:
  std::vector<std::string> download(const fs::path& into, const std::string& name) const {
    std::vector<std::string> command = {
        GetParam().path, "--port", std::to_string(server_->port()), "--server",
        "localhost",     "--ca",   server_->ca_file().string(),     "--user",
        "alice"};
    // Slow enough for the library's progress notifications to come.
    if (std::string(GetParam().name) == "transfer_drive")
      command.insert(command.end(), {"--throttle", "40000000"});
    command.insert(command.end(), {"download", into.string(), name});
    return command;
  }
};

TEST_P(DriveOutput, ProgressIsRedrawnOnlyOnATerminal) {
  write_file(stored("in/big.bin"), seeded_bytes(8 * 1000 * 1000, 7));

  // Standard error into a pipe: plain lines, no carriage return or escape code.
  std::vector<std::string> piped = download(work_ / "piped", "in/big.bin");
  fs::create_directories(work_ / "piped");
  ProgramRun run =
      run_to_end(piped.front(), std::vector<std::string>(piped.begin() + 1, piped.end()),
                 "alice-password\n", std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\n"), std::string::npos) << "its lines are still there";

  // On a terminal the line is redrawn in place.
  fs::create_directories(work_ / "shown");
  ProgramRun shown = run_on_terminal(download(work_ / "shown", "in/big.bin"), "alice-password");
  EXPECT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_NE(shown.output.find("\r\033[K"), std::string::npos) << shown.output;
  EXPECT_EQ(TempDir::read(work_ / "shown" / "in" / "big.bin").size(), 8u * 1000 * 1000);
}

INSTANTIATE_TEST_SUITE_P(Both, DriveOutput, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// Uploaded and downloaded again, files and folders keep their modes as the
// umask allows, on the server and on the way back; nothing stays private
// that the user did not make so.
class DriveModes : public E2eTest {};

TEST_F(DriveModes, ModesSurviveARoundTripAsTheUmaskAllows) {
  ScopedUmask scope(027);
  start_server();  // its files too are made under that umask
  const fs::path tree = work_ / "tree";
  struct Case {
    const char* name;
    unsigned made;     // the mode the user gave it
    unsigned arrived;  // under umask 027
  };
  const Case cases[] = {
      {"tree/tool", 0755, 0750}, {"tree/notes", 0664, 0640},         {"tree/secret", 0600, 0600},
      {"tree/sub", 0775, 0750},  {"tree/sub/read-only", 0444, 0440},
  };
  fs::create_directories(tree / "sub");
  for (const Case& c : cases) {
    const fs::path path = work_ / c.name;
    if (!fs::is_directory(path)) write_file(path, std::string("content of ") + c.name);
  }
  for (const Case& c : cases) ASSERT_EQ(::chmod((work_ / c.name).c_str(), c.made), 0) << c.name;

  const std::vector<std::string> common = {
      "--port",       std::to_string(server_->port()), "--server", "localhost",
      "--ca",         server_->ca_file().string(),     "--user",   "alice",
      "--no-progress"};
  std::vector<std::string> up = common;
  up.insert(up.end(), {"upload", "kept", tree.string()});
  ProgramRun sent = run_to_end(BREVANTO_TRANSFER_DRIVE_PROGRAM, up, "alice-password\n",
                               std::chrono::seconds(120));
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  for (const Case& c : cases)
    EXPECT_EQ(mode_of(stored(std::string("kept/") + c.name)), c.arrived) << c.name;

  const fs::path back = work_ / "back";
  fs::create_directories(back);
  std::vector<std::string> down = common;
  down.insert(down.end(), {"download", back.string(), "kept/tree"});
  ProgramRun got = run_to_end(BREVANTO_TRANSFER_DRIVE_PROGRAM, down, "alice-password\n",
                              std::chrono::seconds(120));
  ASSERT_EQ(got.exit_code, 0) << got.output;
  for (const Case& c : cases) EXPECT_EQ(mode_of(back / "kept" / c.name), c.arrived) << c.name;
}

}  // namespace
}  // namespace brevanto::test
