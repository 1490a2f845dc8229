// The server library inside the test process: what the next stage receives
// once a peer has logged on, and stopping a running server.

#include "server/transfer_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "server/agent_stage.h"
#include "server/peer_channel.h"
#include "server/server_identity.h"
#include "server/user_folders.h"
#include "server/user_store.h"
#include "tests/server/agent_peer.h"
#include "tests/server/logon_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using namespace brevanto::server;

// Records each logon and the first line the peer sends after it, then keeps
// the connection until the peer closes it or the server stops.
class CapturingStage : public NextStage {
 public:
  // Notes the socket option, then the logon, then the first line, each under its own lock. With
  // several peers at once the lists can therefore fill in different orders, so an index into one
  // need not match the same index in another. Tests that read more than one list use a single
  // connection.
  void run(PeerChannel& channel, const LogonResult& logon) override {
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    getsockopt(channel.socket(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
    record(no_delay_, no_delay != 0);
    // The logon's index is written into the first line's text, because a peer that logged on later
    // may send its line earlier.
    size_t n = record(logons_, logon);
    std::string line;
    // Timeout or close still adds an entry, "(none)", so a test waiting for the line fails on its
    // content and not on a missing item.
    auto status = channel.read_line(line, PeerChannel::Clock::now() + kWaitBound);
    record(first_lines_,
           std::to_string(n) + ": " + (status == PeerChannel::Status::ok ? line : "(none)"));
    std::string ignored;
    // Each pass sets a new deadline, so a peer that keeps sending is kept. The loop ends at the
    // first status other than ok, whether that is a close, a stop or a silence of kWaitBound.
    while (channel.read_some(ignored, PeerChannel::Clock::now() + kWaitBound) ==
           PeerChannel::Status::ok) {
    }
  }

  // The n-th logon (from 0), waiting for it within the bound.
  std::optional<LogonResult> wait_for(size_t n) { return wait(logons_, n); }
  // The first line after a logon, as "<logon number>: <line>".
  std::optional<std::string> wait_for_first_line(size_t n) { return wait(first_lines_, n); }
  // Whether the socket of the n-th logon had TCP_NODELAY on.
  std::optional<bool> wait_for_no_delay(size_t n) { return wait(no_delay_, n); }

 private:
  // The index is taken under the same lock as the push, so two connections can't get the same
  // number. All waiters are woken because waits on three different lists share one condition
  // variable.
  template <typename T>
  size_t record(std::vector<T>& list, const T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(item);
    changed_.notify_all();
    return list.size() - 1;
  }
  // Items are never removed, so an item recorded before the call is returned at once. The result
  // is a copy made under the lock, since a later push_back may move the list's storage. It is
  // empty when the bound runs out first.
  template <typename T>
  std::optional<T> wait(std::vector<T>& list, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWaitBound, [&] { return list.size() > n; })) return {};
    return list[n];
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogonResult> logons_;
  std::vector<std::string> first_lines_;
  std::vector<bool> no_delay_;
};

// The certificates and the user file are made once per suite, while each test gets its own storage
// root, server and thread. Members are destroyed in reverse order, so server_ goes before the
// stage it was given.
class InProcessServer : public ::testing::Test {
 protected:
  // Runs once for this suite and again for the derived InProcessAgent. Both use the same static
  // pointer, which works because GoogleTest tears one suite down before it sets up the next.
  static void SetUpTestSuite() {
    shared_ = new Shared;
    fs::create_directories(shared_->dir / "ca");
    TestCa ca(shared_->dir / "ca");
    TestCredential credential = ca.leaf("server", {"localhost"});
    shared_->ca_file = ca.root().cert_file;
    shared_->cert_file = credential.chain_file;
    shared_->key_file = credential.key_file;
    UserStore::add_user(shared_->dir / "users", "alice", "alice-password", 1000);
  }
  static void TearDownTestSuite() { delete shared_; }

  void SetUp() override {
    fs::create_directories(root_.path());
    // Port 0 lets the system pick a free port. Clients get the real one from server_->port().
    settings_.port = 0;
    settings_.server_name = "localhost";
    settings_.logon_timeout = kWaitBound;
    settings_.idle_timeout = kWaitBound;
    settings_.encryption_modes = {EncryptionMode::high, EncryptionMode::none, EncryptionMode::off};
    identity_ = std::make_unique<ServerIdentity>(shared_->cert_file, shared_->key_file);
    users_ = std::make_unique<UserStore>(shared_->dir / "users");
    folders_ = std::make_unique<UserFolders>(root_.path());
    NextStage* next = &stage_;
    if (with_agent_) {
      agent_ = std::make_unique<AgentStage>(*identity_, settings_.idle_timeout);
      next = agent_.get();
    }
    server_ = std::make_unique<TransferServer>(settings_, *identity_, *users_, *folders_, *next);
    // Listening starts on the test's thread, before run() gets its own, so a test can use the port
    // as soon as SetUp returns.
    server_->listen();
    runner_ = std::thread([this] { server_->run(); });
  }

  // stop() has to come before join(), which waits for run() to return. The join can't be left out:
  // destroying a thread that is still joinable terminates the process.
  void TearDown() override {
    server_->stop();
    runner_.join();
  }

  std::unique_ptr<LogonClient> connected(const std::string& mode) {
    return handshaken(server_->port(), shared_->ca_file, mode);
  }

  struct Shared {
    TempDir dir;
    fs::path ca_file, cert_file, key_file;
  };
  static Shared* shared_;

  TempDir root_;
  ServerSettings settings_;
  std::unique_ptr<ServerIdentity> identity_;
  std::unique_ptr<UserStore> users_;
  std::unique_ptr<UserFolders> folders_;
  CapturingStage stage_;
  // Read in SetUp, so it must be set earlier, in the constructor of a derived fixture.
  bool with_agent_ = false;  // the real agent instead of stage_
  std::unique_ptr<AgentStage> agent_;
  std::unique_ptr<TransferServer> server_;
  std::thread runner_;
};
InProcessServer::Shared* InProcessServer::shared_ = nullptr;

TEST_F(InProcessServer, ParameterBlockArrivesWholeWhereverItsChunksEnd) {
  const std::string E = "\\n";     // end of an entry
  const std::string LF = "\\\\n";  // escaped line break inside a value
  // The first case gives the chunk size: 2 for "a=", 1984 and 2 for the entry's end make 1988
  // characters. In the third, "a=" and 1985 make 1987, so the backslash is character 1988 and its
  // n opens the next chunk. The last block is 5019 long, which takes three chunks.
  struct Case {
    const char* name;
    std::string block;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"exactly one chunk", "a=" + std::string(1984, 'x') + E, {{"a", std::string(1984, 'x')}}},
      {"one byte more: the chunk ends inside the entry",
       "a=" + std::string(1985, 'x') + E,
       {{"a", std::string(1985, 'x')}}},
      {"chunk ends between backslash and n",
       "a=" + std::string(1985, 'x') + E + "b=2" + E,
       {{"a", std::string(1985, 'x')}, {"b", "2"}}},
      {"chunk ends inside an escaped line break",
       "m=" + std::string(1984, 'x') + LF + "tail" + E,
       {{"m", std::string(1984, 'x') + "\ntail"}}},
      {"three chunks",
       "a=" + std::string(5000, 'y') + E + "os.name=Linux" + E,
       {{"a", std::string(5000, 'y')}, {"os.name", "Linux"}}},
  };
  // The stage keeps the logons of earlier cases, so the index goes on counting across the loop.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connected("high");
    ASSERT_EQ(client->log_on("alice", "alice-password", c.block), "userdata-ok\n");
    auto seen = stage_.wait_for(n++);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->parameters, c.expected);
  }
}

TEST_F(InProcessServer, NextStageGetsTheLogonAndTheBytesSentRightAfterIt) {
  auto client = connected("off");
  client->send("user \"alice\" version=31\n");
  // These answers have to be taken off the connection first, or the read after "userdata" would
  // return one of them.
  for (int i = 0; i < 3; ++i) client->read_line();
  // The line after "userdata" travels in the same write.
  client->send("pqz_param a=1\\n\nuserdata " + client->encrypt_password("alice-password") +
               "\nlaunch request\n");
  EXPECT_EQ(client->read_line(), "userdata-ok\n");

  auto seen = stage_.wait_for(0);
  ASSERT_TRUE(seen);
  // Bytes the logon read beyond its own last line must be handed on to the stage. If they were
  // dropped, this would be "0: (none)".
  EXPECT_EQ(stage_.wait_for_first_line(0), "0: launch request");
  EXPECT_EQ(seen->user, "alice");
  EXPECT_EQ(seen->server_name, "localhost");
  EXPECT_EQ(seen->mode, EncryptionMode::off);
  EXPECT_EQ(seen->peer_version, 31);
  EXPECT_EQ(seen->user_folder, folders_->root() / "alice");
  // The test made no folder for alice, so the one found here was created during the logon.
  struct stat info {};
  ASSERT_EQ(stat(seen->user_folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(InProcessServer, AnswersLeaveWithoutWaitingForThePeersAcknowledgement) {
  auto client = connected("high");
  ASSERT_EQ(client->log_on("alice", "alice-password", "a=1\\n"), "userdata-ok\n");
  EXPECT_EQ(stage_.wait_for_no_delay(0), true);
}

TEST_F(InProcessServer, UserFolderThatIsALinkIsNotUsed) {
  // The link leads to a real directory and the password is right, so the link itself is the only
  // reason for the refusal.
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), folders_->root() / "alice");
  auto client = connected("high");
  EXPECT_EQ(client->log_on("alice", "alice-password", "a=1\\n"),
            "xvq_pc: the user's folder is not available\n");
  EXPECT_TRUE(client->closed_by_server());
}

TEST_F(InProcessServer, PeersLoggingOnAtTheSameTimeAreEachServed) {
  constexpr int kPeers = 8;
  const char* const modes[] = {"high", "none", "off"};
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A peer whose handshake fails leaves an empty string, which matches neither expected
  // answer.
  std::vector<std::string> endings(kPeers);
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&, i] {
      const std::string mode = modes[i % 3];
      LogonClient client(server_->port());
      client.send("connect localhost pqz " + mode + "\n");
      if (client.read_line() != "initiateSSLhandshake\n" ||
          !client.start_tls(mode, shared_->ca_file, "localhost")) {
        return;
      }
      // Every other peer gets the password wrong.
      endings[i] = client.log_on("alice", i % 2 ? "wrong" : "alice-password",
                                 "peer=" + std::to_string(i) + "\\n");
    });
  }
  for (auto& peer : peers) peer.join();
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_EQ(endings[i], i % 2 ? "login rejected\n" : "userdata-ok\n") << i;
  }
  // Only the four even peers reach the stage, in an order that varies from run to run, so their
  // numbers are compared as a set. With i % 3 those four use high, off, none and high, which
  // covers every mode.
  std::set<std::string> peers_seen;
  for (int i = 0; i < kPeers / 2; ++i) {
    auto seen = stage_.wait_for(static_cast<size_t>(i));
    ASSERT_TRUE(seen);
    peers_seen.insert(seen->parameters["peer"]);
  }
  EXPECT_EQ(peers_seen, (std::set<std::string>{"0", "2", "4", "6"}));
}

TEST_F(InProcessServer, StopEndsWaitingConnectionsAndRun) {
  LogonClient silent(server_->port());
  auto logged_on = connected("high");
  ASSERT_EQ(logged_on->log_on("alice", "alice-password", "a=1\\n"), "userdata-ok\n");
  // Makes sure the second connection is already in the stage when the server stops, while the
  // silent one has not sent a byte.
  ASSERT_TRUE(stage_.wait_for(0));

  server_->stop();
  runner_.join();
  // Joining a thread twice throws, so an empty one takes its place. TearDown also calls stop() a
  // second time here.
  runner_ = std::thread([] {});  // TearDown joins again
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(logged_on->closed_by_server());
}

// Runs the same server with the real agent as its next stage. CapturingStage then sees no logon,
// so waiting on stage_ in these tests would only time out.
class InProcessAgent : public InProcessServer {
 protected:
  InProcessAgent() { with_agent_ = true; }
  ServerAt at() const { return ServerAt(server_->port(), shared_->ca_file); }
};

TEST_F(InProcessAgent, UploadsAndDownloadsOfOneUserRunSideBySide) {
  const std::string content = pattern(300000, 'p');
  fs::create_directories(root_ / "alice");
  std::ofstream(root_ / "alice" / "served", std::ios::binary) << content;
  // A failed ASSERT in this lambda leaves only the lambda, so the test still reaches both joins.
  std::thread upload([&] {
    auto [agent, data] = start(at(), true, upload_profile("up"));
    ASSERT_TRUE(data);
    Manifest manifest;
    manifest.describe("stored", 0, static_cast<int64_t>(content.size()));
    send_manifest(*data, manifest);
    EXPECT_EQ(take_responses(*data)[0].code, MANIFEST_SENDFILE);
    send_file(*data, 0, content);
    expect_complete(*data, 0, content.size());
  });
  std::thread download([&] {
    auto [agent, data] = start(at(), false, download_profile("", {"served"}));
    ASSERT_TRUE(data);
    Manifest manifest;
    for (Element e = read_element(*data); e.type != ELEMENT_MANIFEST_TERMINATOR;
         e = read_element(*data)) {
      // Type -1 is what a closed channel yields. Without this check the loop would go on waiting
      // for a terminator that can't come.
      ASSERT_NE(e.type, -1);
      if (e.type == ELEMENT_MANIFEST_INFORMATION) {
        ASSERT_TRUE(manifest.decode_descriptors(e.payload));
      }
    }
    manifest.respond(0, MANIFEST_SENDFILE);
    for (const std::string& payload : manifest.finish())
      send_element(*data, ELEMENT_MANIFEST_RESPONSE, 0, payload);
    send_text(*data, ELEMENT_MANIFEST_TERMINATOR, 0, "");
    std::string received;
    for (Element e = read_element(*data); e.type != ELEMENT_DATA_TERMINATOR;
         e = read_element(*data)) {
      ASSERT_NE(e.type, -1);
      if (e.type == ELEMENT_DATA) received += e.payload;
    }
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 300000 bytes twice.
    EXPECT_TRUE(received == content);
    send_text(*data, ELEMENT_FILE_COMPLETE, 1, std::to_string(content.size()) + " 0");
    EXPECT_EQ(next_line(*agent.control), "slave_done: 0\n");
  });
  upload.join();
  download.join();
  std::ifstream stored(root_ / "alice" / "up" / "stored", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(stored), {}) == content);
}

TEST_F(InProcessAgent, StopEndsAgentsAndTheirDataChannels) {
  auto [agent, data] = start(at(), true, upload_profile(""));
  ASSERT_TRUE(data);
  server_->stop();
  EXPECT_EQ(read_element(*data).type, -1);
  // Takes whatever the agent still wrote on the control connection, so that the next check looks
  // at the close itself.
  agent.control->read_to_end();
  EXPECT_TRUE(agent.control->closed_by_server());
}

}  // namespace
}  // namespace brevanto::test
