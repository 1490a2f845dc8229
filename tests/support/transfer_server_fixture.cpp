/*
 * Starts programs as child processes with their output sent to files, and builds on that a server
 * fixture for tests. One path runs a program to its end and collects its exit status and output.
 * The other prepares a folder with certificate, users and configuration, starts the server on it,
 * and reads the port from the line it prints once it listens. The stored process id ties the
 * fixture together: it is set while the child is unreaped and -1 afterwards, and stopping, killing
 * and signalling check it first. Further helpers reserve a port and restart a server over the same
 * storage.
 */
#include "tests/support/transfer_server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_ca.h"
#include "tests/support/tied_process.h"

extern char** environ;

namespace brevanto::test {
namespace {

// Iterations for the test users: the server accepts any count from 1000 up,
// and a low one keeps every logon fast.
constexpr char kTestIterations[] = "1000";

// A file that is missing or still empty gives an empty string rather than an error, so callers can
// poll a file the server has yet to write.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the program; standard input from `stdin_fd` (or /dev/null when -1),
// standard output and error into the two files.
pid_t spawn(const std::filesystem::path& program_path, const std::vector<std::string>& arguments,
            int stdin_fd, const std::filesystem::path& out_file,
            const std::filesystem::path& err_file, const std::vector<std::string>& more_env = {}) {
  ProgramStart how;
  how.arguments = {program_path.string()};
  how.arguments.insert(how.arguments.end(), arguments.begin(), arguments.end());
  if (stdin_fd >= 0) {
    how.dup(stdin_fd, STDIN_FILENO);
  } else {
    how.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  }
  how.open(STDOUT_FILENO, out_file).open(STDERR_FILENO, err_file);
  if (!more_env.empty()) {
    // The list is filled with this process's own environment before the additions, so the child
    // keeps variables such as PATH.
    how.environment.emplace();
    for (char** e = environ; *e != nullptr; ++e) how.environment->push_back(*e);
    how.environment->insert(how.environment->end(), more_env.begin(), more_env.end());
  }
  pid_t pid = -1;
  if (const int error = start_tied(how, pid); error != 0) {
    throw std::runtime_error("cannot start " + program_path.string() + ": " + std::strerror(error));
  }
  return pid;
}

// Waits for the process; its exit status, or -1 when it was killed by a
// signal or had to be killed after `bound`.
int wait_for_exit(pid_t pid, std::chrono::milliseconds bound) {
  int status = 0;
  // Polling with WNOHANG keeps the wait bounded; the call that returns the pid also reaps the
  // child, so the pid must not be waited for or signalled again.
  bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!ended) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie behind.
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ReservedPort::ReservedPort(const std::string& address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  int on = 1;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot reserve a port of " + address + ": " + std::strerror(errno));
  }
  std::random_device seed;
  std::uniform_int_distribution<int> below_the_system_range(20000, 32000);
  // A port already in use makes bind fail, and another is drawn. The highest candidate, 32000, is
  // below 32768, where Linux by default starts handing out ports.
  for (int tries = 0; tries < 500; ++tries) {
    port_ = static_cast<uint16_t>(below_the_system_range(seed));
    where.sin_port = htons(port_);
    // Bound alone first, so no other socket holds the port; then open to the
    // server's own bind.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
      return;
  }
  // Saved first because close may overwrite errno.
  const int error = errno;
  close(fd_);
  throw std::runtime_error("cannot reserve a port of " + address + ": " + std::strerror(error));
}

// Closing the socket ends the reservation, so this object must outlive each server that is to use
// the port.
ReservedPort::~ReservedPort() {
  close(fd_);
}

std::filesystem::path TransferServerFixture::program() {
  // A test re-run as another user may be handed a copy it can reach.
  if (const char* copy = getenv("BREVANTO_TRANSFER_SERVER")) return copy;
  return BREVANTO_TRANSFER_SERVER_PROGRAM;
}

ProgramRun TransferServerFixture::run(const std::vector<std::string>& arguments,
                                      const std::string& input, std::chrono::milliseconds bound) {
  return run_to_end(program(), arguments, input, bound);
}

ProgramRun run_to_end(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, const std::string& input,
                      std::chrono::milliseconds bound) {
  TempDir scratch;
  int pipe_fds[2];
  // With O_CLOEXEC the child does not inherit the pipe's write end; if it did, it would never see
  // the end of its own input.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t pid = -1;
  try {
    pid = spawn(program, arguments, pipe_fds[0], scratch / "out", scratch / "err");
  } catch (...) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw;
  }
  // Once the parent's copy of the read end is gone, a child that exits early makes write fail with
  // EPIPE instead of blocking on a full pipe. SIGPIPE is ignored below, so that failure just ends
  // the loop.
  close(pipe_fds[0]);
  // A program that does not read its input must not make the test hang here.
  signal(SIGPIPE, SIG_IGN);
  // A write may take only part of the input, so the loop resumes at the first byte not yet taken.
  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(pipe_fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The child sees end of input here. The time bound starts counting only after this, and since
  // output goes to files, the child cannot stall on a full output pipe.
  close(pipe_fds[1]);
  ProgramRun result;
  result.exit_code = wait_for_exit(pid, bound);
  result.output = read_file(scratch / "out") + read_file(scratch / "err");
  return result;
}

TransferServerFixture::TransferServerFixture(TransferServerOptions options)
    : options_(std::move(options)) {
  std::filesystem::create_directories(storage_root());
  if (options_.generate_key) {
    cert_file_ = dir_ / "server.pem";
    key_file_ = dir_ / "server.key";
    // A self-signed certificate is its own trust anchor, so clients are given the same file.
    ca_file_ = cert_file_;
  } else {
    std::filesystem::create_directories(dir_ / "ca");
    ca_ = std::make_unique<TestCa>(dir_ / "ca");
    CertSpec cert_spec;
    cert_spec.common_name = options_.server_name;
    cert_spec.dns_names = {options_.server_name};
    if (options_.server_name != "localhost") cert_spec.dns_names.push_back("localhost");
    cert_spec.ip_addresses = {"127.0.0.1"};
    TestCredential server = ca_->issue("server", cert_spec);
    cert_file_ = server.chain_file;
    key_file_ = server.key_file;
    ca_file_ = ca_->root().cert_file;
  }

  // Each user is added by a separate run that must succeed before the server starts; the password
  // goes through standard input as one line.
  for (const auto& user : options_.users) {
    ProgramRun added = run({"--add-user", user.name, "--users", users_file().string(),
                            "--iterations", kTestIterations},
                           user.password + "\n");
    if (added.exit_code != 0) {
      // -1: killed by a signal, or still running at the bound.
      throw std::runtime_error("cannot add user " + user.name + " (exit status " +
                               std::to_string(added.exit_code) + "): " + added.output);
    }
  }

  // Relative paths: the server takes them from the configuration file's folder.
  std::ostringstream config;
  config << "# written by TransferServerFixture\n"
         << "listen = " << options_.listen << "\n"
         << "port = " << options_.port << "\n"
         << "storage-root = root\n"
         << "cert = " << std::filesystem::relative(cert_file_, dir_.path()).string() << "\n"
         << "key = " << std::filesystem::relative(key_file_, dir_.path()).string() << "\n"
         << "users = users\n"
         << "server-name = " << options_.server_name << "\n"
         << "logon-timeout = " << options_.logon_timeout_seconds << "\n"
         << "idle-timeout = " << options_.idle_timeout_seconds << "\n"
         << "max-connections = " << options_.max_connections << "\n"
         << "log-level = " << options_.log_level << "\n"
         << "iterations = " << kTestIterations << "\n";
  // With no modes given the line is left out and the server's default applies; {"high", "none"}
  // gives "encryption-modes = high none".
  if (!options_.encryption_modes.empty()) {
    config << "encryption-modes =";
    for (const auto& mode : options_.encryption_modes) config << " " << mode;
    config << "\n";
  }
  for (const auto& relay : options_.relays) config << "relay = " << relay << "\n";
  dir_.write("server.conf", config.str());

  std::vector<std::string> arguments = {"--config", config_file().string()};
  if (options_.generate_key) arguments.push_back("--generate-key");
  arguments.insert(arguments.end(), options_.extra_arguments.begin(),
                   options_.extra_arguments.end());
  std::vector<std::string> env;
  if (options_.journal_stream) {
    // Made before the start, so that its inode is known; truncating it keeps that.
    dir_.write("server.log", "");
    struct stat log {};
    if (::stat((dir_ / "server.log").c_str(), &log) == 0)
      env.push_back("JOURNAL_STREAM=" + std::to_string(log.st_dev) + ":" +
                    std::to_string(log.st_ino));
  }
  pid_ = spawn(program(), arguments, -1, dir_ / "server.out", dir_ / "server.log", env);

  const std::string ready_text = "listening on " + options_.listen + ":";
  std::string ready;
  int status = 0;
  bool exited = false;
  bool listening = wait_sparingly([&] {
    ready = read_file(dir_ / "server.out");
    size_t at = ready.find(ready_text);
    if (at != std::string::npos && ready.find('\n', at) != std::string::npos) return true;
    // An early exit also ends the wait, so a server that rejects its configuration fails the test
    // at once.
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    return exited;
  });
  if (!listening || exited) {
    // The poll above has already reaped the process, so stop() must not signal that pid. When it
    // is still running, stop() has to be called here, since a throwing constructor gets no
    // destructor call.
    if (exited) pid_ = -1;
    stop();
    throw std::runtime_error("brevanto-transfer-server did not start listening:\n" + log());
  }
  port_ = static_cast<uint16_t>(
      std::stoi(ready.substr(ready.find(ready_text) + ready_text.size())));
}

// A server the test already stopped or killed is not judged again here.
TransferServerFixture::~TransferServerFixture() {
  if (pid_ < 0) return;
  int code = stop();
  if (code != 0) {
    ADD_FAILURE() << "brevanto-transfer-server exited with " << code << "; its log:\n" << log();
  }
}

std::string TransferServerFixture::log() const {
  return read_file(dir_ / "server.log");
}

bool TransferServerFixture::wait_for_log(const std::string& text,
                                         std::chrono::milliseconds bound) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, bound);
}

// Compares against the link targets in /proc, so `file` must be the absolute path with symlinks
// resolved. Without a running server the folder does not exist and the answer is false.
bool TransferServerFixture::holds_open(const std::filesystem::path& file) const {
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error))
    if (std::filesystem::read_symlink(entry.path(), error) == file) return true;
  return false;
}

int64_t TransferServerFixture::udp_bytes_waiting() const {
  std::set<std::string> sockets;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Cuts out the inode: "socket:[12345]" has 14 characters, so 5 are taken from position 8,
    // giving "12345".
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  int64_t waiting = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The field holds the send and receive queues in hexadecimal; "00000000:00000300" adds 768
      // waiting bytes.
      size_t colon = queues.find(':');
      if (sockets.count(inode) > 0 && colon != std::string::npos)
        waiting += std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return waiting;
}

// Can be called repeatedly: later calls return the status saved by the first.
int TransferServerFixture::stop() {
  if (pid_ < 0) return exit_code_;
  ::kill(pid_, SIGTERM);
  exit_code_ = wait_for_exit(pid_, kWaitBound);
  pid_ = -1;
  return exit_code_;
}

void TransferServerFixture::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_, kWaitBound);
  pid_ = -1;
  // The death was intended, so a later stop() returns 0 rather than a failure.
  exit_code_ = 0;
}

void TransferServerFixture::signal(int signal) const {
  if (pid_ >= 0) ::kill(pid_, signal);
}

RestartableTransferServer::RestartableTransferServer(std::filesystem::path storage,
                                                     TransferServerOptions options)
    : storage_(std::move(storage)), options_(std::move(options)) {
  std::filesystem::create_directories(storage_);
  // The port member is initialized before this body runs, so the port is already reserved; it
  // replaces whatever port the caller's options named.
  options_.port = port_.port();
  options_.extra_arguments.insert(options_.extra_arguments.end(),
                                  {"--storage-root", storage_.string()});
  first_ = std::make_unique<TransferServerFixture>(options_);
}

void RestartableTransferServer::restart() {
  // The old server must be gone before the next one binds the same port. One the test killed
  // counts as 0.
  const int code = current().running() ? current().stop() : 0;
  if (code != 0) {
    ADD_FAILURE() << "brevanto-transfer-server exited with " << code << "; its log:\n"
                  << current().log();
  }
  // Removes the previous restarted server, but the first fixture stays, because its folder holds
  // the certificate and key.
  next_.reset();
  // A fresh copy each time keeps the certificate arguments from piling up over several restarts.
  TransferServerOptions options = options_;
  options.extra_arguments.insert(
      options.extra_arguments.end(),
      {"--cert", first_->cert_file().string(), "--key", first_->key_file().string()});
  next_ = std::make_unique<TransferServerFixture>(options);
}

}  // namespace brevanto::test
