// Transfers over the reliable UDP transport against the real server: a tree
// up and down in every encryption mode, a download paced as its client asked
// the server's sending, a download cut off and resumed, a download whose
// server is killed, and the fall back to TCP when UDP gets no answer at all.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/refusing_port.h"

namespace brevanto::test {
namespace {

// Small on purpose: every byte crosses the transport's own pacing.
void make_small_tree(const std::filesystem::path& root) {
  write_file(root / "empty.txt", "");
  write_file(root / "a" / "b" / "one over.bin", seeded_bytes(64001, 11));
  write_file(root / "a" / "several.bin", seeded_bytes(300 * 1000 + 5, 12));
  write_file(root / "Grüße" / "naïve.txt", "Grüße\n");
  std::filesystem::create_directories(root / "empty folder");
}

EngineJob over_udp(EngineJob job) {
  job.scheme = "yzqwan";
  job.properties["allow_udp"] = "yes";
  return job;
}

class UdpRoundTrip : public E2eTest, public ::testing::WithParamInterface<EncryptionMode> {};

TEST_P(UdpRoundTrip, TreeComesBackIdenticalOverUdp) {
  start_server({GetParam().server});
  const std::filesystem::path source = work_ / "src" / "tree";
  make_small_tree(source);
  const auto sent = tree_digest(source);

  EngineRun upload(over_udp(job("upload", "/up", {source.string()}, GetParam().engine)));
  EngineAttempt up = upload.attempt();
  ASSERT_EQ(up.completion, SESSION_EXIT_SUCCESS) << up.messages << server_->log();
  EXPECT_EQ(tree_digest(stored("up/tree")), sent);
  // The data really went over UDP: the server names its UDP sessions.
  EXPECT_NE(server_->log().find("UDP session for a data channel"), std::string::npos)
      << server_->log();

  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);
  EngineRun download(
      over_udp(job("download", destination.string(), {"up/tree"}, GetParam().engine)));
  EngineAttempt down = download.attempt();
  ASSERT_EQ(down.completion, SESSION_EXIT_SUCCESS) << down.messages << server_->log();
  EXPECT_EQ(tree_digest(destination / "up" / "tree"), sent);
  EXPECT_EQ(down.files_left, 0) << down.messages;
}

INSTANTIATE_TEST_SUITE_P(EveryEncryptionMode, UdpRoundTrip, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.engine); });

TEST_F(E2eTest, TreeGoesUpAndComesBackThroughAUdpRelay) {
  TransferServerOptions front;
  front.server_name = "front";
  front.relays = {"localhost=127.0.0.1:" + std::to_string(server_->port())};
  TransferServerFixture relay(front);
  const std::filesystem::path source = work_ / "src" / "tree";
  make_small_tree(source);
  const auto sent = tree_digest(source);

  EngineJob up = over_udp(job("upload", "/relayed", {source.string()}));
  up.port = relay.port();
  EngineRun upload(up);
  EngineAttempt done = upload.attempt();
  ASSERT_EQ(done.completion, SESSION_EXIT_SUCCESS) << done.messages << relay.log() << server_->log();
  EXPECT_EQ(tree_digest(stored("relayed/tree")), sent);

  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);
  EngineJob down = over_udp(job("download", destination.string(), {"relayed/tree"}));
  down.port = relay.port();
  EngineRun download(down);
  done = download.attempt();
  ASSERT_EQ(done.completion, SESSION_EXIT_SUCCESS) << done.messages << relay.log() << server_->log();
  EXPECT_EQ(tree_digest(destination / "relayed" / "tree"), sent);
  // Both channels passed the relay over UDP, and the server behind served them.
  EXPECT_NE(relay.log().find("UDP flow relayed to server 'localhost'"), std::string::npos);
  EXPECT_NE(server_->log().find("UDP session for a data channel"), std::string::npos);
}

// A download's data are sent by the server: what the client asks of the
// sending side (its udp.* properties) reaches the server's sender, within the
// server's bounds, and what the server does not take as asked is said, in
// its log and to the engine's user among the transfer's messages. The
// ceiling is what shows from outside: the data come no faster, where on
// loopback they would come at once.
struct AskedOfTheSender {
  const char* name;
  std::map<std::string, std::string> asked;  // the client's properties
  std::vector<std::string> server_settings;
  std::vector<std::string> log_says;
  std::vector<std::string> engine_says;  // each change, as the engine's messages show it
};
void PrintTo(const AskedOfTheSender& c, std::ostream* out) { *out << c.name; }

class UdpDownloadSender : public E2eTest, public ::testing::WithParamInterface<AskedOfTheSender> {};

TEST_P(UdpDownloadSender, SendsAsTheClientAskedWithinTheServersBounds) {
  constexpr double kPace = 100000;  // bytes per second: the ceiling each case ends with
  constexpr size_t kSize = 300 * 1000;
  start_server({"high"}, GetParam().server_settings);
  write_file(stored("in/paced.bin"), seeded_bytes(kSize, 51));
  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);
  EngineJob down = over_udp(job("download", destination.string(), {"in/paced.bin"}));
  for (const auto& [name, value] : GetParam().asked) down.properties[name] = value;
  EngineRun run(down);
  EngineAttempt done = run.attempt();
  ASSERT_EQ(done.completion, SESSION_EXIT_SUCCESS) << done.messages << server_->log();
  EXPECT_EQ(file_sha256(destination / "in" / "paced.bin"), file_sha256(stored("in/paced.bin")));
  // From the manifest's start to the end: a loaded machine only makes it longer.
  const double seconds = static_cast<double>(done.stats.end_time - done.stats.start_time) / 1e6;
  EXPECT_GE(seconds, 0.7 * kSize / kPace) << "the server sent faster than its ceiling\n"
                                          << server_->log();
  for (const std::string& text : GetParam().log_says)
    EXPECT_NE(server_->log().find(text), std::string::npos) << text << "\n" << server_->log();
  const std::string told =
      "41154 The server 'localhost' sends this transfer's data over UDP otherwise than asked: ";
  size_t changes = 0;
  for (size_t at = done.messages.find(told); at != std::string::npos;
       at = done.messages.find(told, at + 1))
    changes++;
  EXPECT_EQ(changes, GetParam().engine_says.size()) << done.messages;
  for (const std::string& text : GetParam().engine_says)
    EXPECT_NE(done.messages.find(told + text + "."), std::string::npos) << text << "\n"
                                                                        << done.messages;
}

INSTANTIATE_TEST_SUITE_P(
    ClientAndServer, UdpDownloadSender,
    ::testing::Values(
        AskedOfTheSender{"AsTheClientAsks",
                         {{"udp.ceiling", "100000"},
                          {"udp.aggressiveness", "high"},
                          {"udp.loss_tolerance", "100"}},
                         {},
                         {"UDP sending of alice's transfer: ceiling 100000 bytes/s, no floor, "
                          "aggressiveness high, loss tolerance 100/1000"},
                         {}},
        AskedOfTheSender{
            "WithinTheServersBounds",
            {{"udp.ceiling", "50000000"},
             {"udp.floor", "20000000"},
             {"udp.aggressiveness", "high"},
             {"udp.loss_tolerance", "400"}},
            {"--udp-max-ceiling", "100000", "--udp-max-aggressiveness", "medium",
             "--udp-max-loss-tolerance", "50"},
            {"udp.ceiling 50000000 lowered to 100000, this server's udp-max-ceiling",
             "udp.aggressiveness high lowered to medium, this server's udp-max-aggressiveness",
             "udp.loss_tolerance 400 lowered to 50, this server's udp-max-loss-tolerance",
             "udp.floor 20000000 not taken",
             "UDP sending of alice's transfer: ceiling 100000 bytes/s, no floor, aggressiveness "
             "medium, loss tolerance 50/1000"},
            {"udp.aggressiveness high lowered to medium, this server's udp-max-aggressiveness",
             "udp.loss_tolerance 400 lowered to 50, this server's udp-max-loss-tolerance",
             "udp.ceiling 50000000 lowered to 100000, this server's udp-max-ceiling",
             "udp.floor 20000000 not taken: this server keeps no rate whatever the loss "
             "(udp-max-floor 0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eTest, DownloadOverUdpCutOffByTheServerResumesFromTheCheckpoint) {
  constexpr size_t kSize = 2500 * 1000 + 321;  // checkpointed: above 1,000,000 bytes
  write_file(stored("in/large.bin"), seeded_bytes(kSize, 41));
  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);

  // The writes stop past the checkpoint size while the server goes away.
  WriteGate gate(1500 * 1000);
  EngineJob first = over_udp(job("download", destination.string(), {"in/large.bin"}));
  first.file_io = gate.table();
  EngineRun run(first);
  EngineAttempt cut = download_cut_by_the_server(run, gate);
  if (HasFailure()) return;
  EXPECT_FALSE(std::filesystem::exists(destination / "in" / "large.bin"));

  start_server();
  aim(run.job());
  run.job().file_io = nullptr;
  EngineAttempt resumed = run.attempt();
  ASSERT_EQ(resumed.completion, SESSION_EXIT_SUCCESS) << resumed.messages << server_->log();
  EXPECT_EQ(file_sha256(destination / "in" / "large.bin"), file_sha256(stored("in/large.bin")));
  EXPECT_LT(resumed.stats.bytes_received, static_cast<int64_t>(kSize - 1000 * 1000))
      << "the second attempt fetched only what the first had not kept";
  EXPECT_NE(server_->log().find("UDP session for a data channel"), std::string::npos)
      << server_->log();
}

// A server killed during a UDP download (a crash: nobody tells the engine)
// is noticed within seconds, restarted or not; a restarted server answers
// the datagrams of the session it no longer knows, which ends it at once.
// Then the next attempt resumes from the checkpoint, as over TCP.
class UdpServerKilled : public E2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UdpServerKilled, DownloadNoticesWithinSecondsAndResumesOnTheNextAttempt) {
  const bool restarted_at_once = GetParam();
  RestartableTransferServer server(work_ / "killed");
  constexpr size_t kSize = 2500 * 1000 + 321;
  write_file(server.storage() / "alice" / "in" / "large.bin", seeded_bytes(kSize, 43));
  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);

  WriteGate gate(1500 * 1000);
  EngineJob first = over_udp(job("download", destination.string(), {"in/large.bin"}));
  // On loopback the server's sending reaches the path's rate at once: the
  // whole file would wait in the engine's receive queue behind the held
  // writes before the kill. At 1 MB/s most of it is still to come.
  first.properties["udp.ceiling"] = "1000000";
  first.port = server.port();
  first.ca_file = server.ca_file();
  first.file_io = gate.table();
  EngineRun run(first);
  std::chrono::steady_clock::time_point killed;
  std::chrono::steady_clock::duration down_for{};
  EngineAttempt cut = run.attempt([&](session*) {
    ASSERT_TRUE(gate.reached.wait());
    server.current().kill();
    killed = std::chrono::steady_clock::now();
    if (restarted_at_once) {
      server.restart();
      down_for = std::chrono::steady_clock::now() - killed;
    }
    gate.release.open();
  });
  const auto noticed = std::chrono::steady_clock::now() - killed;
  EXPECT_NE(cut.completion, SESSION_EXIT_SUCCESS) << cut.messages;
  EXPECT_EQ(cut.files_left, 1) << cut.messages;
  EXPECT_LT(noticed, std::chrono::seconds(20))
      << "the dead server went unnoticed for "
      << std::chrono::duration_cast<std::chrono::seconds>(noticed).count() << " s\n"
      << cut.messages;
  // Without a server the silence ends the session; a restarted server ends
  // it at once with a reset, as soon as the engine's next datagram comes. A
  // server that took longer to come up than the engine's idle limit (4 s) is
  // honestly reported as silent: a loaded machine can start it that slowly.
  const bool reset_expected = restarted_at_once && down_for < std::chrono::seconds(3);
  const bool reset = cut.messages.find("Connection reset by peer") != std::string::npos;
  const bool timed_out = cut.messages.find("Connection timed out") != std::string::npos;
  if (reset_expected) {
    EXPECT_TRUE(reset) << cut.messages;
  } else if (restarted_at_once) {
    EXPECT_TRUE(reset || timed_out) << cut.messages;
  } else {
    EXPECT_TRUE(timed_out) << cut.messages;
  }
  EXPECT_FALSE(std::filesystem::exists(destination / "in" / "large.bin"));

  if (!restarted_at_once) server.restart();
  run.job().file_io = nullptr;
  EngineAttempt resumed = run.attempt();
  ASSERT_EQ(resumed.completion, SESSION_EXIT_SUCCESS) << resumed.messages << server.current().log();
  EXPECT_EQ(file_sha256(destination / "in" / "large.bin"),
            file_sha256(server.storage() / "alice" / "in" / "large.bin"));
  EXPECT_LT(resumed.stats.bytes_received, static_cast<int64_t>(kSize - 1000 * 1000))
      << "the second attempt fetched only what the first had not kept";
}

INSTANTIATE_TEST_SUITE_P(RestartedOrNot, UdpServerKilled, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "RestartedAtOnce" : "StaysDown");
});

TEST_F(E2eTest, UploadFallsBackToTcpWhenUdpGetsNoAnswer) {
  RefusingPort silent(SOCK_DGRAM);
  const std::filesystem::path source = work_ / "src" / "one.bin";
  write_file(source, seeded_bytes(10000, 21));
  EngineJob upload = over_udp(job("upload", "/fallback", {source.string()}));
  // The engine's shortest connect time-out (15 s) passes on the UDP entry first.
  upload.url_list = "yzqwan://localhost@127.0.0.1:" + std::to_string(silent.port()) +
                    "\nyzqtcp://localhost@127.0.0.1:" + std::to_string(server_->port());
  EngineRun run(upload);
  EngineAttempt attempt = run.attempt();
  ASSERT_EQ(attempt.completion, SESSION_EXIT_SUCCESS) << attempt.messages << server_->log();
  EXPECT_EQ(file_sha256(stored("fallback/one.bin")), file_sha256(source));
  EXPECT_EQ(server_->log().find("UDP session"), std::string::npos) << server_->log();
}

}  // namespace
}  // namespace brevanto::test
