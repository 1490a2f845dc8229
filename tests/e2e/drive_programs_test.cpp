// The two drive programs as a user meets them: the exit status tells the
// class of a failure, a failure's cause is shown once, and what another
// attempt cannot mend is not attempted again.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/child_test.h"
#include "tests/support/hosts_file_only.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

struct DriveProgram {
  const char* name;
  const char* path;
  const char* again;       // what the program prints before another attempt
  bool chooses_transport;  // takes --transport tcp, udp or http
};
const DriveProgram kDrivePrograms[] = {
    {"engine_drive", BREVANTO_ENGINE_DRIVE_PROGRAM, "attempt 2 of", true},
    {"transfer_drive", BREVANTO_TRANSFER_DRIVE_PROGRAM, "restart 1 of", false},
};

// The exit statuses by class, as --help and the README list them.
enum Status {
  kDone = 0,
  kUsage = 2,
  kAuthentication = 3,
  kConnection = 4,
  kLocalFile = 5,
  kRemoteRefusal = 6,
  kPartial = 7
};

struct Transport;

class DrivePrograms : public E2eTest, public ::testing::WithParamInterface<DriveProgram> {
 protected:
  ProgramRun drive(uint16_t port, const std::string& password, std::vector<std::string> rest,
                   std::filesystem::path ca = {}) {
    return drive(std::to_string(port), password, std::move(rest), std::move(ca));
  }
  ProgramRun drive(const std::string& port, const std::string& password,
                   std::vector<std::string> rest, std::filesystem::path ca = {}) {
    if (ca.empty()) ca = server_->ca_file();
    std::vector<std::string> arguments = {"--port",    port,     "--server", "localhost",    "--ca",
                                          ca.string(), "--user", "alice",    "--no-progress"};
    // One more attempt than the first, so that a retry would show.
    if (std::string(GetParam().name) == "engine_drive")
      arguments.insert(arguments.end(), {"--attempts", "2"});
    else
      arguments.insert(arguments.end(), {"--restarts", "1"});
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return run_to_end(GetParam().path, arguments, password + "\n", std::chrono::seconds(120));
  }
  // A download from "nowhere.invalid" over `transport`.
  ProgramRun download_from_nowhere(const Transport& transport);
};

TEST_P(DrivePrograms, ExitStatusCauseAndAttemptsTellWhatHappened) {
  write_file(stored("in/here.bin"), seeded_bytes(5000, 1));
  const std::filesystem::path down = work_ / "down";
  std::filesystem::create_directories(down);
  ReservedPort closed;
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* what;
    std::string port;
    const char* password;
    std::vector<std::string> rest;
    int exit_code;
    const char* cause;  // shown once; nullptr: none looked for
    const char* code;   // the engine's code the last line names; nullptr: none
  };
  const std::string missing_ca =
      "--ca " + (work_ / "nowhere.pem").string() + ": No such file or directory";
  // None of them is attempted a second time: it succeeds, or another attempt
  // cannot mend it.
  // clang-format off
  const Case cases[] = {
      {"every file arrives", port, "alice-password",
       {"download", down.string(), "in/here.bin"}, kDone, nullptr, nullptr},
      {"a name not stored among others", port, "alice-password",
       {"download", down.string(), "in/here.bin", "in/nowhere.bin"}, kRemoteRefusal,
       "File 'in/nowhere.bin' could not be located", "code 17"},
      {"only a name not stored", port, "alice-password",
       {"download", down.string(), "in/nowhere.bin"}, kRemoteRefusal,
       "File 'in/nowhere.bin' could not be located", "code 17"},
      {"a name that climbs out of the user's folder", port, "alice-password",
       {"download", down.string(), "in/../../x"}, kUsage,
       "the name 'in/../../x' is refused: '..' in a name", nullptr},
      {"a name with '..' that stays inside", port, "alice-password",
       {"download", down.string(), "in/here.bin", "in/../in/here.bin"}, kUsage,
       "the name 'in/../in/here.bin' is refused", nullptr},
      {"a CA file that is not there", port, "alice-password",
       {"--ca", (work_ / "nowhere.pem").string(), "download", down.string(), "in/here.bin"},
       kUsage, missing_ca.c_str(), nullptr},
      {"a file to upload that is not there", port, "alice-password",
       {"upload", "/in", (work_ / "nowhere.bin").string()}, kLocalFile, nullptr, "code 17"},
      {"a port where nothing listens", std::to_string(closed.port()), "alice-password",
       {"download", down.string(), "in/here.bin"}, kConnection, "Connection refused", "code 41"},
      {"a port out of range", "99999", "alice-password",
       {"download", down.string(), "in/here.bin"}, kUsage, "--port takes a number from 1 to 65535",
       nullptr},
      {"a wrong password", port, "not-her-password",
       {"download", down.string(), "in/here.bin"}, kAuthentication, "nvalid credentials",
       "code 15"},
      {"a folder outside the user's", port, "alice-password",
       {"upload", "../../etc", (work_ / "down" / "in" / "here.bin").string()}, kRemoteRefusal,
       "'..' in a name", "code 33"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = drive(c.port, c.password, c.rest);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    if (c.cause != nullptr) {
      EXPECT_EQ(count(run.output, c.cause), 1u) << run.output;
    }
    if (c.code != nullptr) {
      EXPECT_NE(run.output.find(c.code), std::string::npos) << run.output;
    }
    EXPECT_EQ(count(run.output, "None of the files specified were found"), 0u) << run.output;
    EXPECT_EQ(count(run.output, "No files property specified"), 0u) << run.output;
    EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
  }
}

// A download into a full disk names the disk's cause, once, however often it
// is met, and ends with the status of a local file error.
TEST_P(DrivePrograms, ADownloadIntoAFullDiskSaysSo) {
  if (run_in_private_mounts("a small tmpfs to download into")) return;
  write_file(stored("in/big.bin"), seeded_bytes(300 * 1000, 2));
  const std::filesystem::path full = work_ / "full";
  TmpfsMount mount(full, "size=100k");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  ProgramRun run =
      drive(server_->port(), "alice-password", {"download", full.string(), "in/big.bin"});
  EXPECT_EQ(run.exit_code, kLocalFile) << run.output;
  EXPECT_EQ(count(run.output, "No space left on device"), 1u) << run.output;
  EXPECT_NE(run.output.find("code 26"), std::string::npos) << run.output;
  EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
}

// An upload to a server whose disk is full: the server's cause is shown
// once, the run ends as a partial transfer, and another attempt moments
// later, which would meet the same full disk, is not made.
TEST_P(DrivePrograms, AnUploadToAFullServerDiskIsNotTriedAgain) {
  if (run_in_private_mounts("a small tmpfs in the server's storage")) return;
  TmpfsMount mount(stored("full"), "size=100k");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  write_file(work_ / "big.bin", seeded_bytes(300 * 1000, 4));
  ProgramRun run =
      drive(server_->port(), "alice-password", {"upload", "/full", (work_ / "big.bin").string()});
  EXPECT_EQ(run.exit_code, kPartial) << run.output;
  EXPECT_EQ(count(run.output, "No space left on device"), 1u) << run.output;
  EXPECT_NE(run.output.find("code 26"), std::string::npos) << run.output;
  EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
}

// The transports a program can be told to use, and how each names a host
// whose name is not found.
struct Transport {
  const char* name;
  std::string not_found;
};
std::vector<Transport> transports_of(const DriveProgram& program, const std::string& host,
                                     uint16_t port) {
  std::vector<Transport> all = {
      {"tcp", "'" + host + "': Host not found"},
      {"udp", "Unable to resolve the UDP relay host '" + host + "'"},
      {"http", "'" + host + ":" + std::to_string(port) + "': Host not found"},
  };
  if (!program.chooses_transport) all.resize(1);
  return all;
}

std::vector<std::string> over(const Transport& transport, const DriveProgram& program,
                              std::vector<std::string> rest) {
  if (program.chooses_transport) rest.insert(rest.begin(), {"--transport", transport.name});
  return rest;
}

ProgramRun DrivePrograms::download_from_nowhere(const Transport& transport) {
  return drive(
      server_->port(), "alice-password",
      over(transport, GetParam(),
           {"--host", "nowhere.invalid", "download", (work_ / "down").string(), "in/here.bin"}));
}

// A host name that is not found is named, once, and not tried again: no
// server will answer under that name moments later. Over every transport.
TEST_P(DrivePrograms, AHostNameNotFoundIsNamedAndNotTriedAgain) {
  if (run_in_private_mounts("a name lookup from /etc/hosts alone")) return;
  HostsFileOnly lookups(work_.path());
  if (!lookups.active()) GTEST_SKIP() << lookups.error();
  for (const Transport& transport : transports_of(GetParam(), "nowhere.invalid", server_->port())) {
    SCOPED_TRACE(transport.name);
    ProgramRun run = download_from_nowhere(transport);
    EXPECT_EQ(run.exit_code, kConnection) << run.output;
    EXPECT_EQ(count(run.output, transport.not_found), 1u) << run.output;
    EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
  }
}

// A lookup that fails for now (the name server does not answer) may work
// moments later: it is tried again, over every transport.
TEST_P(DrivePrograms, ALookUpThatFailsForNowIsTriedAgain) {
  if (run_in_private_mounts("a name lookup from an unreachable name server")) return;
  ResolverUnreachable lookups(work_.path());
  if (!lookups.active()) GTEST_SKIP() << lookups.error();
  for (const Transport& transport : transports_of(GetParam(), "nowhere.invalid", server_->port())) {
    SCOPED_TRACE(transport.name);
    ProgramRun run = download_from_nowhere(transport);
    EXPECT_EQ(run.exit_code, kConnection) << run.output;
    EXPECT_EQ(count(run.output, GetParam().again), 1u) << run.output;
  }
}

// Run by a user who cannot read all of a tree: what cannot be read (a
// folder, a file) is named once by its own path, every readable file
// arrives, and the run ends as a partial transfer. No other attempt reads
// those better: none is made, and the server keeps nothing for them.
TEST_P(DrivePrograms, WhatCannotBeReadEndsAnUploadAsAPartialTransfer) {
  TempDir reachable(std::filesystem::temp_directory_path());  // by the unprivileged user
  std::filesystem::permissions(reachable.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
  const std::filesystem::path home = reachable / "home";
  std::filesystem::create_directories(home);
  if (geteuid() == 0) ASSERT_EQ(chown(home.c_str(), kUnprivilegedUid, kUnprivilegedGid), 0);
  std::string why_not;
  const std::vector<std::string> command =
      unprivileged_command(GetParam().path, reachable.path(), home, &why_not);
  if (command.empty()) GTEST_SKIP() << why_not;
  const std::filesystem::path ca = reachable / "ca.pem";
  std::filesystem::copy_file(server_->ca_file(), ca);
  std::filesystem::permissions(ca, std::filesystem::perms::owner_read |
                                       std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read);
  const std::filesystem::path tree = reachable / "tree";
  const char* readable[] = {"top.txt", "a/one.bin", "c/two.bin"};
  for (const char* name : readable) write_file(tree / name, seeded_bytes(3000, 7));
  write_file(tree / "b" / "hidden.bin", seeded_bytes(100, 8));
  // Large enough for the server to keep a checkpoint of it.
  write_file(tree / "c" / "closed.bin", seeded_bytes(1500000, 9));
  std::filesystem::permissions(tree / "b", std::filesystem::perms::none);
  std::filesystem::permissions(tree / "c" / "closed.bin", std::filesystem::perms::none);

  std::vector<std::string> arguments(command.begin() + 1, command.end());
  const std::vector<std::string> rest = {"--port",        std::to_string(server_->port()),
                                         "--server",      "localhost",
                                         "--ca",          ca.string(),
                                         "--user",        "alice",
                                         "--no-progress", "upload",
                                         "/in",           tree.string()};
  arguments.insert(arguments.end(), rest.begin(), rest.end());
  // Either tool may try once more, so that another attempt would show.
  if (std::string(GetParam().name) == "engine_drive")
    arguments.insert(arguments.end() - 3, {"--attempts", "2"});
  else
    arguments.insert(arguments.end() - 3, {"--restarts", "1"});
  ProgramRun run = run_to_end(command[0], arguments, "alice-password\n", std::chrono::seconds(120));
  std::filesystem::permissions(tree / "b", std::filesystem::perms::owner_all);
  EXPECT_EQ(run.exit_code, kPartial) << run.output;
  for (const std::filesystem::path& closed : {tree / "b", tree / "c" / "closed.bin"})
    EXPECT_EQ(count(run.output, "Unable to open source file '" + closed.string() + "'"), 1u)
        << run.output;
  EXPECT_NE(run.output.find("code 26"), std::string::npos) << run.output;
  EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stored("in")))
    EXPECT_EQ(entry.path().filename().string().find('#'), std::string::npos)
        << entry.path() << " left on the server";
  for (const char* name : readable)
    EXPECT_EQ(file_sha256(stored(std::string("in/tree/") + name)), file_sha256(tree / name))
        << name << "\n"
        << run.output;
}

// No route leads to the host: nothing to wait for, the run ends at once
// with the cause and the status of a connection failure.
TEST_P(DrivePrograms, AHostNoRouteLeadsToIsNotTriedAgain) {
  if (rerun_under_unshare({"--net"}, "BREVANTO_NO_ROUTE_CHILD",
                          "the test makes a route to nowhere in a network of its own"))
    return;
  std::string ip;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) ip = path;
  if (ip.empty()) GTEST_SKIP() << "the 'ip' program is needed for an unreachable route";
  ASSERT_TRUE(run_program({ip, "link", "set", "lo", "up"}));
  ASSERT_TRUE(run_program({ip, "route", "add", "unreachable", "10.9.0.0/24"}));
  const std::vector<std::string> arguments = {"--host", "10.9.0.2", "download",
                                              (work_ / "down").string(), "in/here.bin"};
  ProgramRun run = drive(server_->port(), "alice-password", arguments);
  EXPECT_EQ(run.exit_code, kConnection) << run.output;
  EXPECT_EQ(count(run.output, "No route to host"), 1u) << run.output;
  EXPECT_EQ(count(run.output, GetParam().again), 0u) << run.output;
}

// A server that goes away after the password went out, before the logon's
// answer, refused nothing: the attempt ends as a connection error, not an
// authentication error, and is made again.
TEST_P(DrivePrograms, AServerGoneBeforeTheLogonsAnswerIsTriedAgain) {
  TestCa ca(work_ / "ca");
  TestCredential credential = ca.leaf("server", {"localhost"});
  ServerTlsOptions tls;
  tls.credential = &credential;
  ScriptedPeer peer(tls);
  auto gone_before_the_answer = [](PeerConnection& c) {
    if (!c.read_line()) return;  // the connect line
    c.send("initiateSSLhandshake\n");
    if (!c.accept_tls() || !c.read_line()) return;  // the user line
    c.send("user=alice\nversion=24\ndomain=lab\n");
    for (auto line = c.read_line(); line && line->rfind("userdata ", 0) != 0;
         line = c.read_line()) {
    }
  };
  peer.start(gone_before_the_answer);
  peer.start_second(gone_before_the_answer);
  ProgramRun run =
      drive(peer.port(), "alice-password", {"download", (work_ / "down").string(), "in/here.bin"},
            ca.root().cert_file);
  EXPECT_EQ(run.exit_code, kConnection) << run.output;
  EXPECT_EQ(count(run.output, GetParam().again), 1u) << run.output;
  EXPECT_NE(run.output.find("61"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Failed to connect control channel"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Authentication error"), std::string::npos) << run.output;
  EXPECT_TRUE(peer.finish());
}

// A UDP port held by a socket that never answers. Held for one peer only,
// the others get the kernel's "port unreachable", as where nothing is bound.
class HeldUdpPort {
 public:
  explicit HeldUdpPort(bool for_one_peer_only) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    sockaddr_in elsewhere = where;
    elsewhere.sin_port = htons(9);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        (for_one_peer_only &&
         connect(fd_, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) != 0))
      throw std::runtime_error(std::string("cannot hold a UDP port: ") + std::strerror(errno));
    port_ = ntohs(where.sin_port);
  }
  ~HeldUdpPort() { close(fd_); }
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Over UDP a port where nothing is served is told by the kernel at once: the
// run ends with the refusal as its cause and is not attempted again. A
// socket that takes datagrams and never answers ends the attempt when the
// connect times out, and that is what the final line names; neither is an
// internal error.
TEST_F(E2eTest, AUdpPortWithoutAServerIsRefusedAtOnceAndASilentOneTimesOut) {
  HeldUdpPort nobody(true);
  HeldUdpPort silent(false);
  const auto udp_download = [&](uint16_t port, const char* attempts) {
    return run_to_end(
        BREVANTO_ENGINE_DRIVE_PROGRAM,
        {"--port", std::to_string(port), "--server", "localhost", "--ca",
         server_->ca_file().string(), "--user", "alice", "--no-progress", "--attempts", attempts,
         "--transport", "udp", "download", (work_ / "down").string(), "in/here.bin"},
        "alice-password\n", std::chrono::seconds(120));
  };

  ProgramRun refused = udp_download(nobody.port(), "2");
  EXPECT_EQ(refused.exit_code, kConnection) << refused.output;
  EXPECT_EQ(count(refused.output, "Connection refused"), 1u) << refused.output;
  EXPECT_NE(refused.output.find("code 41"), std::string::npos) << refused.output;
  EXPECT_EQ(count(refused.output, "attempt 2 of"), 0u) << refused.output;
  EXPECT_EQ(refused.output.find("INTERNAL_ERROR"), std::string::npos) << refused.output;

  ProgramRun silence = udp_download(silent.port(), "1");
  EXPECT_EQ(silence.exit_code, kConnection) << silence.output;
  EXPECT_NE(silence.output.find("has timed out"), std::string::npos) << silence.output;
  EXPECT_NE(silence.output.find("completion code 61 (Failed to connect control channel)"),
            std::string::npos)
      << silence.output;
  EXPECT_EQ(silence.output.find("INTERNAL_ERROR"), std::string::npos) << silence.output;
}

// A server stopped in the middle of a download: the transfer library's tool
// shows why the attempt ended, not only that it failed.
TEST_F(E2eTest, AServerStoppedMidTransferIsShownAsTheCause) {
  write_file(stored("in/large.bin"), seeded_bytes(8 * 1000 * 1000, 3));
  const std::filesystem::path down = work_ / "down";
  std::filesystem::create_directories(down);
  ProgramRun run;
  std::thread drive([&] {
    run = run_to_end(BREVANTO_TRANSFER_DRIVE_PROGRAM,
                     {"--port", std::to_string(server_->port()), "--server", "localhost", "--ca",
                      server_->ca_file().string(), "--user", "alice", "--no-progress", "--restarts",
                      "0", "--throttle", "8000000", "download", down.string(), "in/large.bin"},
                     "alice-password\n", std::chrono::seconds(120));
  });
  const std::filesystem::path work_file = down / "in" / "#work_file#large.bin";
  const bool arriving = wait_until([&] {
    std::error_code missing;
    const auto size = std::filesystem::file_size(work_file, missing);
    return !missing && size > 100 * 1000;
  });
  server_->stop();
  drive.join();
  ASSERT_TRUE(arriving) << run.output;
  EXPECT_EQ(run.exit_code, kConnection) << run.output;
  // Which channel meets the end first varies; one of them says why.
  const size_t causes =
      count(run.output, "Error reading from the") + count(run.output, "Error writing on the") +
      count(run.output, "Unable to read any data") + count(run.output, "Unable to write any data") +
      count(run.output, "connection to the Brevanto Server was lost") +
      count(run.output, "channel before the transfer ended");
  EXPECT_EQ(causes, 1u) << run.output;
  EXPECT_NE(run.output.find("code 41"), std::string::npos) << run.output;
}

// An HTTP proxy that is not there is named as the proxy, and not tried again.
TEST_F(E2eTest, AnHttpProxyThatIsNotThereIsNamedAsTheProxy) {
  ReservedPort proxy;
  const std::string where = "127.0.0.1:" + std::to_string(proxy.port());
  ProgramRun run = run_to_end(BREVANTO_ENGINE_DRIVE_PROGRAM,
                              {"--port", std::to_string(server_->port()), "--server", "localhost",
                               "--ca", server_->ca_file().string(), "--user", "alice",
                               "--no-progress", "--attempts", "2", "--transport", "http", "--proxy",
                               where, "download", (work_ / "down").string(), "in/here.bin"},
                              "alice-password\n", std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, kConnection) << run.output;
  EXPECT_EQ(count(run.output, "Unable to reach the HTTP proxy '" + where + "'"), 1u) << run.output;
  EXPECT_EQ(count(run.output, "attempt 2 of"), 0u) << run.output;
  EXPECT_EQ(run.output.find(std::to_string(server_->port()) + "': Connection refused"),
            std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Both, DrivePrograms, ::testing::ValuesIn(kDrivePrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevanto::test
