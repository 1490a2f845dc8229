#pragma once
// Runs the real brevanto-transfer-server for a test: in a temporary folder,
// on a free port of 127.0.0.1, with a certificate from a run-time test CA (or
// the key and certificate the server makes itself), a users file written by
// the program's own --add-user and a configuration file. Its standard error
// (the log) and standard output stay readable while it runs. When the fixture
// goes away the server is stopped with SIGTERM; an exit status other than 0
// (a sanitizer report included) fails the test.
//
//   TransferServerFixture server;  // user "alice", password "alice-password"
//   connect to 127.0.0.1:server.port(), trust server.ca_file(), expect "localhost"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace brevanto::test {

class TestCa;

struct TransferServerUser {
  std::string name;
  std::string password;
};

struct TransferServerOptions {
  // The server's own name: its "domain=" answer and the name in its certificate
  // (which also names "localhost" and 127.0.0.1).
  std::string server_name = "localhost";
  std::vector<TransferServerUser> users = {{"alice", "alice-password"}};
  // "server=host:port" entries: connections for that server are relayed.
  std::vector<std::string> relays;
  // true: the server makes its own key and self-signed certificate
  // (--generate-key); ca_file() is then that certificate.
  bool generate_key = false;
  // Where the server listens; port 0: a free port the system chooses.
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  // The encryption modes the server allows, e.g. {"high", "none", "off"};
  // empty: its default.
  std::vector<std::string> encryption_modes;
  double logon_timeout_seconds = 20;
  double idle_timeout_seconds = 20;
  int max_connections = 100;
  std::string log_level = "debug";
  // The log file is named as the journal's stream (JOURNAL_STREAM), as
  // systemd names a service's standard error.
  bool journal_stream = false;
  // Appended to the command line.
  std::vector<std::string> extra_arguments;
};

// A port of 127.0.0.1 (or `address`) that stays free for a server to be
// started on: bound with SO_REUSEADDR and not listening, so that the system
// hands it to nobody else while the server, also with SO_REUSEADDR, may still
// bind and listen on it. Tests use it to give a server its own port in its
// settings before it starts. The port lies below the system's own range: a
// free port another test found there and closed again (to hand to a program
// that binds it later) can never be this one.
class ReservedPort {
 public:
  explicit ReservedPort(const std::string& address = "127.0.0.1");
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The outcome of running the program to its end.
struct ProgramRun {
  int exit_code = -1;  // -1: killed or did not end within the bound
  std::string output;  // standard output, then standard error
};

// Runs `program` with `arguments` and `input` on standard input until it ends
// (killed after `bound`).
ProgramRun run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::string& input = "", std::chrono::milliseconds bound = kWaitBound);

class TransferServerFixture {
 public:
  explicit TransferServerFixture(TransferServerOptions options = {});
  ~TransferServerFixture();
  TransferServerFixture(const TransferServerFixture&) = delete;
  TransferServerFixture& operator=(const TransferServerFixture&) = delete;

  uint16_t port() const { return port_; }
  const std::string& server_name() const { return options_.server_name; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path storage_root() const { return dir_ / "root"; }
  std::filesystem::path users_file() const { return dir_ / "users"; }
  std::filesystem::path config_file() const { return dir_ / "server.conf"; }
  std::filesystem::path cert_file() const { return cert_file_; }
  std::filesystem::path key_file() const { return key_file_; }
  // The certificate a client trusts to verify this server.
  std::filesystem::path ca_file() const { return ca_file_; }

  // The server's log so far.
  std::string log() const;
  // Waits (bounded) until the log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds bound = kWaitBound) const;

  // Stops the server now (SIGTERM) and returns its exit status, -1 when it had
  // to be killed. Called by the destructor when the test did not.
  int stop();
  // Kills the server at once (SIGKILL), as a crash would: nothing it holds is
  // ended or told. The test expects it; nothing is reported.
  void kill();
  // Sends the running server `signal`.
  void signal(int signal) const;
  bool running() const { return pid_ >= 0; }
  // Whether the running server holds `file` open (a file renamed since is
  // named by its new path).
  bool holds_open(const std::filesystem::path& file) const;
  // Bytes (as the kernel counts them) waiting in the server's UDP sockets.
  int64_t udp_bytes_waiting() const;
  // The server's process while it runs, else -1.
  pid_t pid() const { return pid_; }

  // The program under test.
  static std::filesystem::path program();
  // Runs the program with `arguments` and `input` on standard input until it
  // ends (killed after `bound`).
  static ProgramRun run(const std::vector<std::string>& arguments, const std::string& input = "",
                        std::chrono::milliseconds bound = kWaitBound);

 private:
  TransferServerOptions options_;
  TempDir dir_;
  std::unique_ptr<TestCa> ca_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  uint16_t port_ = 0;
};

// A transfer server that can be stopped and started again: every server runs
// on the same reserved port over the same storage folder and presents the
// first one's certificate, so that a transfer cut off by the restart finds it
// again where and as it found it before.
//
//   RestartableTransferServer server(work / "storage");
//   ... server.restart(); ...
class RestartableTransferServer {
 public:
  explicit RestartableTransferServer(std::filesystem::path storage,
                                     TransferServerOptions options = {});

  // Stops the running server (SIGTERM; unless it was killed) and starts the next one.
  void restart();

  TransferServerFixture& current() { return next_ ? *next_ : *first_; }
  uint16_t port() const { return port_.port(); }
  const std::filesystem::path& storage() const { return storage_; }
  // The certificate a client trusts to verify every one of the servers.
  std::filesystem::path ca_file() const { return first_->ca_file(); }

 private:
  std::filesystem::path storage_;
  TransferServerOptions options_;
  ReservedPort port_;
  // The first server's folder holds the certificate all of them present.
  std::unique_ptr<TransferServerFixture> first_;
  std::unique_ptr<TransferServerFixture> next_;
};

}  // namespace brevanto::test
