// The programs that ask for a password (the drive programs, the transfer
// server adding a user) read it from a terminal without echo; ended at the
// prompt, they give the terminal its echo back.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/tied_process.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

// What the program wrote to its terminal so far, read without blocking.
void drain(int master, std::string& seen) {
  // Repeated calls add to the same string, so a word split over two reads still comes out whole.
  // On Linux a read from the master fails once the other side is fully closed, which ends the loop
  // like a 0 does.
  char buffer[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return;
    seen.append(buffer, static_cast<size_t>(n));
  }
}

// Both ends of a pseudo-terminal share one set of terminal settings on Linux, so asking the master
// shows what the child program did to its own side.
bool echoes(int master) {
  termios now{};
  EXPECT_EQ(::tcgetattr(master, &now), 0);
  return (now.c_lflag & ECHO) != 0;
}

struct Prompter {
  const char* name;
  // The program and its arguments; "{dir}" is a fresh folder of the test.
  std::vector<std::string> command;
};

void PrintTo(const Prompter& prompter, std::ostream* out) { *out << prompter.name; }

// clang-format off
const Prompter kPrompters[] = {
    {"EngineDrive", {BREVANTO_ENGINE_DRIVE_PROGRAM, "--user", "alice", "upload", "/in", "file"}},
    {"TransferDrive", {BREVANTO_TRANSFER_DRIVE_PROGRAM, "--user", "alice", "upload", "/in", "file"}},
    {"ServerAddUser", {"{server}", "--add-user", "alice", "--users", "{dir}/users"}},
};
// clang-format on

class PasswordPrompt : public ::testing::TestWithParam<std::tuple<Prompter, int>> {};

TEST_P(PasswordPrompt, EndedAtThePromptTheTerminalEchoesAgain) {
  const auto& [prompter, signal_number] = GetParam();
  const TempDir dir;
  std::vector<std::string> command;
  // Each word is taken by value, since the replacements below must not reach the parameter itself.
  for (std::string word : prompter.command) {
    if (word == "{server}") word = TransferServerFixture::program().string();
    // 5 is the length of "{dir}": "{dir}/users" becomes the folder's path followed by "/users".
    if (const auto at = word.find("{dir}"); at != std::string::npos) word.replace(at, 5, dir.str());
    command.push_back(word);
  }
  // The pointers lead into the strings of `command`, which must therefore stay unchanged until
  // execv. execv finds the end of the list by the null pointer.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int master = -1;
  // Taken before the fork, because in the child getpid() would return the child's own id.
  const pid_t parent = ::getpid();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
  if (pid == 0) {
    tie_to_parent(parent);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string seen;
  // The signal may only go out once the prompt is there; sent earlier, it would end a program that
  // had not touched the echo yet.
  ASSERT_TRUE(wait_until([&] {
    drain(master, seen);
    return seen.find("Password") != std::string::npos;
  })) << seen;
  EXPECT_FALSE(echoes(master)) << "the password is typed without echo";
  ASSERT_EQ(::kill(pid, signal_number), 0);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, so a program that ignores the
  // signal fails the wait instead of blocking the test.
  ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  // A program that caught the signal, restored the echo and then called exit would fail here: it
  // has to die by the signal itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
      << "ended by the signal, as without the prompt";
  EXPECT_TRUE(echoes(master));
  EXPECT_FALSE(std::filesystem::exists(dir / "users")) << "nothing is written without a password";
  ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Signals, PasswordPrompt,
                         ::testing::Combine(::testing::ValuesIn(kPrompters),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                           // For SIGINT, number 2, the first program gives "EngineDriveSignal2".
                           return std::string(std::get<0>(info.param).name) + "Signal" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace brevanto::test
