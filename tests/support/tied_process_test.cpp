// The servers and programs a test starts end with the test's process,
// however it ends: killed, aborted, gone without its destructors, or killed
// while a test it ran in a child of its own (a namespace's) was running. And
// a program started from a thread that then ends runs on while the test does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_test.h"
#include "tests/support/logged_program.h"
#include "tests/support/private_pidns.h"
#include "tests/support/stub_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tied_process.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

// In a test process started by the test below: how it ends, and the file
// where it names what it started.
constexpr char kEndingEnv[] = "BREVANTO_TIED_ENDING";
constexpr char kPidsEnv[] = "BREVANTO_TIED_PIDS";

// A test process of this program, running the current test as `ending`.
pid_t start_test_process(const std::string& ending, const fs::path& pids, const fs::path& log) {
  ProgramStart how;
  how.arguments = {fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=" + current_test_name()};
  how.environment.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with(std::string(kEndingEnv) + "=")) how.environment->push_back(entry);
  }
  how.environment->push_back(std::string(kEndingEnv) + "=" + ending);
  how.environment->push_back(std::string(kPidsEnv) + "=" + pids.string());
  how.open(STDOUT_FILENO, log).dup(STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  EXPECT_EQ(start_tied(how, pid), 0);
  return pid;
}

// The test process's part: starts a server and a program, names them, and
// ends as `ending` says ("killed": waits to be; "child": waits in a test
// process of its own that starts them and waits to be killed).
void play_test_process(const std::string& ending, const fs::path& pids) {
  if (ending == "child") {
    const TempDir dir;
    const pid_t child = start_test_process("killed", pids, dir / "child.log");
    wait_until([] { return false; }, std::chrono::seconds(120));
    kill(child, SIGKILL);
    return;
  }
  TransferServerFixture server;
  const TempDir dir;
  LoggedProgram program;
  program.start({stub_program().string()}, dir / "stub.log");
  std::ofstream(pids.string() + ".new") << server.pid() << " " << program.pid() << "\n";
  fs::rename(pids.string() + ".new", pids);
  if (ending == "aborted") std::abort();
  if (ending == "exited") _exit(0);
  // Killed by the test within this bound; on its own it ends what it started.
  wait_until([] { return false; }, std::chrono::seconds(120));
}

TEST(TiedPrograms, EndWithTheTestProcessHoweverItEnds) {
  if (const char* ending = std::getenv(kEndingEnv)) {
    play_test_process(ending, std::getenv(kPidsEnv));
    return;
  }
  // Process 1 of a namespace: what the test processes leave behind becomes
  // its child, whose end it sees.
  RUN_IN_PRIVATE_PIDNS();
  const struct {
    const char* ending;
    bool killed;  // by the test, else on its own
  } cases[] = {{"killed", true}, {"aborted", false}, {"exited", false}, {"child", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    const TempDir dir;
    const fs::path pids = dir / "pids";
    const pid_t process = start_test_process(c.ending, pids, dir / "test.log");
    ASSERT_GT(process, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(pids); })) << TempDir::read(dir / "test.log");
    pid_t server = -1;
    pid_t program = -1;
    std::ifstream(pids) >> server >> program;
    ASSERT_GT(server, 0);
    ASSERT_GT(program, 0);
    if (c.killed) kill(process, SIGKILL);
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(process, &status, WNOHANG) == process; }));
    EXPECT_EQ(ending_signal(server), SIGKILL) << "the server ended with the test";
    EXPECT_EQ(ending_signal(program), SIGKILL) << "the program ended with the test";
  }
}

// The kernel ties a program to the thread that forked it.
TEST(TiedPrograms, AProgramStartedFromAThreadThatEndedRunsOn) {
  int link[2];  // cat's input and output on one end, the test's on the other
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
  ProgramStart how;
  how.arguments = {"/bin/cat"};
  how.dup(link[1], STDIN_FILENO).dup(link[1], STDOUT_FILENO);
  pid_t pid = -1;
  pid_t thread = -1;
  std::thread([&] {
    thread = gettid();
    EXPECT_EQ(start_tied(how, pid), 0);
  }).join();
  close(link[1]);
  ASSERT_GT(pid, 0);
  // Gone from the task list once its exit, signals to its children
  // included, is done.
  ASSERT_TRUE(wait_until([&] { return !fs::exists("/proc/self/task/" + std::to_string(thread)); }));
  // An answer is only possible from a program no kill is pending for.
  EXPECT_EQ(send(link[0], "alive\n", 6, MSG_NOSIGNAL), 6);
  std::string answer;
  wait_until([&] {
    pollfd ready{link[0], POLLIN, 0};
    char buffer[16];
    if (poll(&ready, 1, 100) == 1) {
      const ssize_t n = read(link[0], buffer, sizeof buffer);
      if (n <= 0) return true;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.find('\n') != std::string::npos;
  });
  EXPECT_EQ(answer, "alive\n");
  close(link[0]);
  int status = 0;
  EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cat ends at its input's end";
}

}  // namespace
}  // namespace brevanto::test
