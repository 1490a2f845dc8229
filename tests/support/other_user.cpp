/*
 * Runs a small Python script under another user's id and talks to it over two pipes. The script
 * reports on standard output, which line() searches, and stays alive by reading standard input,
 * whose write end this object holds. A failed start does not throw: it leaves pid_ at -1 and the
 * reason in failure_, which line() and output() both respect.
 */
#include "tests/support/other_user.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/tied_process.h"
#include "tests/support/unprivileged.h"

namespace brevanto::test {

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPython[] = "/usr/bin/python3";

// Each socket is read once: end of file or an error counts as closed, while a received byte drops
// the socket uncounted. With 10 connections of which 7 are closed within the bound, the line is
// "closed 7". The final read keeps the remaining sockets open.
constexpr char kConnections[] = R"PY(
import select, socket, sys, time
port, count, bound, mapped = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1"
sockets = []
for _ in range(count):
    if mapped:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.connect(("::ffff:127.0.0.1", port))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.connect(("127.0.0.1", port))
    sockets.append(s)
print("connected", len(sockets), sockets[0].getsockname()[1] if sockets else 0, flush=True)
closed = 0
pending = list(sockets)
deadline = time.monotonic() + bound
while pending and time.monotonic() < deadline:
    ready, _, _ = select.select(pending, [], [], max(0.0, deadline - time.monotonic()))
    for s in ready:
        try:
            data = s.recv(1)
        except OSError:
            data = b""
        if data == b"":
            closed += 1
        pending.remove(s)
print("closed", closed, flush=True)
sys.stdin.read()
)PY";

// Tries up to 200 distinct ports of the range in random order, so 20000 to 20004 gives five
// attempts. A first port of 0 leaves the choice to the system.
constexpr char kListening[] = R"PY(
import random, socket, sys
first, last = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if first == 0:
    s.bind(("127.0.0.1", 0))
else:
    for port in random.sample(range(first, last + 1), min(200, last - first + 1)):
        try:
            s.bind(("127.0.0.1", port))
            break
        except OSError:
            pass
s.listen(8)
print("listening", s.getsockname()[1], flush=True)
sys.stdin.read()
)PY";

}  // namespace

std::string OtherUserSockets::unavailable() {
  if (geteuid() != 0) return "only root can start a program as another user";
  if (access(kSetpriv, X_OK) != 0) return "setpriv is missing";
  if (access(kPython, X_OK) != 0) return "python3 is missing";
  return {};
}

// The arguments are positional and must keep the order in which the script reads sys.argv; a bound
// of 2 arrives as "2.000000".
std::unique_ptr<OtherUserSockets> OtherUserSockets::connections(std::uint16_t port, int count,
                                                                double closeBoundSeconds,
                                                                bool mappedIPv6) {
  return std::unique_ptr<OtherUserSockets>(new OtherUserSockets(
      kConnections, {std::to_string(port), std::to_string(count), std::to_string(closeBoundSeconds),
                     mappedIPv6 ? "1" : "0"}));
}

std::unique_ptr<OtherUserSockets> OtherUserSockets::listening(std::uint16_t first,
                                                              std::uint16_t last) {
  return std::unique_ptr<OtherUserSockets>(
      new OtherUserSockets(kListening, {std::to_string(first), std::to_string(last)}));
}

OtherUserSockets::OtherUserSockets(const char* script, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = tied_setpriv(kUnprivilegedUid, kUnprivilegedGid);
  // The "--" ends setpriv's own options, so that "-c" reaches Python.
  words.insert(words.end(), {"--", kPython, "-c", script});
  words.insert(words.end(), arguments.begin(), arguments.end());

  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  ProgramStart how;
  how.arguments = words;
  how.dup(out[1], STDOUT_FILENO).dup(out[1], STDERR_FILENO).dup(in[0], STDIN_FILENO);
  how.working_dir = "/";
  const int spawned = start_tied(how, pid_);
  // The child must hold the only write end, or its exit would not bring end of file on the output
  // pipe.
  close(out[1]);
  close(in[0]);
  input_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    failure_ = "cannot start setpriv";
    close(out[0]);
    return;
  }
  output_.read(out[0]);
}

OtherUserSockets::~OtherUserSockets() {
  // Closing the input ends the script's last read; SIGKILL also covers a script still waiting on
  // its sockets.
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  output_.join();
}

// Every check scans the text from its start and ignores an unfinished last line, so a repeated
// call finds the same line again. For "connected 10 40112" the prefix "connected " gives "10
// 40112".
std::optional<std::string> OtherUserSockets::line(const std::string& prefix) {
  if (pid_ < 0) return std::nullopt;
  std::optional<std::string> found;
  output_.wait([&](const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      if (text.compare(at, prefix.size(), prefix) == 0) {
        found = text.substr(at + prefix.size(), end - at - prefix.size());
        return true;
      }
      at = end + 1;
    }
    return false;
  });
  return found;
}

std::string OtherUserSockets::output() const {
  return failure_.empty() ? output_.text() : failure_;
}

}  // namespace brevanto::test
