// The drive programs read the password from a terminal without echo; ended
// at the prompt, they give the terminal its echo back.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

// What the program wrote to its terminal so far, read without blocking.
void drain(int master, std::string& seen) {
  char buffer[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return;
    seen.append(buffer, static_cast<size_t>(n));
  }
}

bool echoes(int master) {
  termios now{};
  EXPECT_EQ(::tcgetattr(master, &now), 0);
  return (now.c_lflag & ECHO) != 0;
}

class PasswordPrompt : public ::testing::TestWithParam<int> {};

TEST_P(PasswordPrompt, EndedAtThePromptTheTerminalEchoesAgain) {
  const int signal_number = GetParam();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
  if (pid == 0) {
    const char* program = BREVANTO_ENGINE_DRIVE_PROGRAM;
    ::execl(program, program, "--user", "alice", "upload", "/in", "file", nullptr);
    ::_exit(127);
  }
  std::string seen;
  ASSERT_TRUE(wait_until([&] {
    drain(master, seen);
    return seen.find("Password: ") != std::string::npos;
  })) << seen;
  EXPECT_FALSE(echoes(master)) << "the password is typed without echo";
  ASSERT_EQ(::kill(pid, signal_number), 0);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
      << "ended by the signal, as without the prompt";
  EXPECT_TRUE(echoes(master));
  ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Signals, PasswordPrompt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return "Signal" + std::to_string(info.param); });

}  // namespace
}  // namespace brevanto::test
