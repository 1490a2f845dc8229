#include "tests/support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char** environ;

namespace brevanto::test {

namespace {

// Holds a free port on 127.0.0.1 without listening: tinyproxy, which binds
// with SO_REUSEADDR too, can take it over, and no one else can meanwhile.
class PortPlaceholder {
 public:
  PortPlaceholder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free port for tinyproxy");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortPlaceholder() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

TinyProxy::TinyProxy(const TinyProxyOptions& options) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(options)) return;
  }
  throw std::runtime_error("tinyproxy did not start:\n" + log());
}

TinyProxy::~TinyProxy() { stop(); }

std::string TinyProxy::log() const { return TempDir::read(dir_ / "tinyproxy.log"); }

bool TinyProxy::start(const TinyProxyOptions& options) {
  PortPlaceholder placeholder;
  port_ = placeholder.port();
  std::string config = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 64\n"
                       "LogLevel Info\nDisableViaHeader Yes\n";
  for (std::uint16_t port : options.connect_ports) config += "ConnectPort " + std::to_string(port) + "\n";
  if (!options.basic_auth.empty()) config += "BasicAuth " + options.basic_auth + "\n";
  const std::string config_file = dir_.write("tinyproxy.conf", config).string();
  const std::string log_file = (dir_ / "tinyproxy.log").string();

  std::vector<std::string> args = {BREVANTO_TINYPROXY_PROGRAM, "-d", "-c", config_file};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  bool gone = false;
  const bool ready = wait_until([&] {
    if (exited(pid_)) {
      gone = true;
      return true;
    }
    return log().find("Accepting connections") != std::string::npos;
  });
  if (ready && !gone) return true;
  if (!gone) stop();
  pid_ = -1;
  return false;
}

void TinyProxy::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!wait_until([this] { return exited(pid_); })) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace brevanto::test
