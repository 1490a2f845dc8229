// Transfers ordered as the user program orders them, over the local link of
// the real BrevantoClient, carried out by the real transfer library and
// engine against brevanto-transfer-server: a tree goes up and comes back
// equal with its events and progress in order, a running transfer is
// cancelled or given more bandwidth, and an upload cut off by the server's
// restart resumes.
//
// Each test runs in a network and mount namespace of its own, in which the
// system's trusted roots are the test server's CA (or, for the test of the
// setting, the CA is named in "trusted-certificates"): BrevantoClient trusts
// only those, never a root from a request.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/private_netns.h"
#include "tests/support/running_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_request_config.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

const std::string kPrefix = "com.brevanto.interactivetransfer.engine.";

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Transfer event codes and states as they travel in "transfer_event".
constexpr unsigned kPreTransferEvent = 0;
constexpr unsigned kCancelledEvent = 3;
constexpr unsigned kRestartEvent = 5;
constexpr unsigned kPostTransferEvent = 6;
constexpr unsigned kStarted = 1;
constexpr unsigned kCanceled = 11;
constexpr unsigned kCompleted = 12;

bool isEvent(const Json::Value& m, const char* category) {
  return m["type"] == "transfer_event" && m["category"] == category;
}
bool isEvent(const Json::Value& m, const char* category, unsigned code) {
  return isEvent(m, category) && m["code"].asUInt() == code;
}
bool isProgress(const Json::Value& m) { return m["type"] == "transfer_progress_event"; }

// The user program's end of the link: sends remote commands and keeps every
// other message in arrival order.
class UserLink {
 public:
  explicit UserLink(std::unique_ptr<WsTestClient> client) : client_(std::move(client)) {}

  // Sends the command; its answer (the response document), null when none
  // came within the bound.
  Json::Value call(const std::string& name, const std::string& payload) {
    const std::string id = "cmd-" + std::to_string(++sent_);
    client_->sendText(link_remote("rmtcmd", id, name, payload));
    while (true) {
      const Json::Value message = link_next(*client_);
      if (message.isNull()) return message;
      if (message["type"] == "rmtresp" && link_inner(message)["cmdid"] == id)
        return link_inner(message);
      kept_.push_back(message);
    }
  }

  // The messages about a transfer so far and then as they come, up to and
  // with the first that `last` accepts; ends early, without it, once the
  // bound has passed or the link stays silent for as long.
  std::vector<Json::Value> until(const std::string& transferId,
                                 const std::function<bool(const Json::Value&)>& last) {
    std::vector<Json::Value> found;
    std::size_t at = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (true) {
      for (; at < kept_.size(); ++at) {
        if (kept_[at]["transfer_id"] != transferId) continue;
        found.push_back(kept_[at]);
        if (last(kept_[at])) {
          // What other transfers sent stays for their turn.
          const auto end = kept_.begin() + static_cast<std::ptrdiff_t>(at) + 1;
          kept_.erase(
              std::remove_if(kept_.begin(), end,
                             [&](const Json::Value& m) { return m["transfer_id"] == transferId; }),
              end);
          return found;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      const Json::Value message = link_next(*client_);
      if (message.isNull()) break;
      kept_.push_back(message);
    }
    return found;
  }

 private:
  std::unique_ptr<WsTestClient> client_;
  std::vector<Json::Value> kept_;
  int sent_ = 0;
};

// Where in `messages` the first one `match` accepts is; -1 when none.
long indexOf(const std::vector<Json::Value>& messages,
             const std::function<bool(const Json::Value&)>& match) {
  const auto found = std::find_if(messages.begin(), messages.end(), match);
  return found == messages.end() ? -1 : found - messages.begin();
}

std::string describe(const std::vector<Json::Value>& messages) {
  std::string text;
  for (const Json::Value& m : messages) text += Json::FastWriter().write(m);
  return text;
}

class TransferClientE2eTest : public ::testing::Test {
 protected:
  // In the test's namespace: the server, the roots the client trusts, the
  // client with a download folder it allows and `config` added to its
  // configuration, and the user program's session. `trusted`: the system's
  // roots are the server's CA; otherwise the system does not know the server.
  // `proxy`: the system's proxy setting, if any.
  void start(const Json::Value& config = Json::Value(Json::objectValue), bool trusted = true,
             const std::string& proxy = {}) {
    if (!server_) startServer();
    if (trusted) {
      ASSERT_EQ(replace_file_in_namespace(kSystemBundle, TempDir::read(server_->ca_file())), "");
    }
    Json::Value document = config;
    if (!document.isMember("record-transfer-events")) document["record-transfer-events"] = "info";
    // One program at a time: each sets the home of the test process.
    user_.reset();
    program_.reset();
    program_ = std::make_unique<RunningClient>(
        [&](const AppEnvironment& environment) {
          downloads_ = fs::path(environment.getDownloadsFolder().toString()) / "dl";
          fs::create_directories(downloads_);
          manifests_ = fs::path(environment.getManifestFolder().toString()) / "temp";
          statistics_ = fs::path(environment.getDataFolder().toString()) / "perf";
        },
        document, proxy);
    user_ = std::make_unique<UserLink>(program_->session("BrevantoUser"));
  }
  void start(bool trusted, const std::string& proxy = {}) {
    start(Json::Value(Json::objectValue), trusted, proxy);
  }

  void startServer() {
    TransferServerOptions options;
    options.log_level = "info";
    server_ = std::make_unique<RestartableTransferServer>(work_ / "storage", options);
  }

  // A "create_transfer" request as the user program sends it.
  std::string request(bool upload, const std::string& file, const std::string& destination,
                      const std::map<std::string, std::string>& engine = {}) const {
    Json::Value root;
    root["transferType"] = "API";
    root["transferConfig"] = transfer_config(server_->port(), upload, file, destination, engine);
    return Json::FastWriter().write(root);
  }

  // The request with the server's HTTP tunnel in place of its TCP port.
  static std::string tunnelled(std::string request) {
    Json::Value root = link_parse(request);
    Json::Value& config = root["transferConfig"];
    std::string urls = config[kPrefix + "url_list"].asString();
    urls.replace(0, urls.find("://"), "http");
    config[kPrefix + "url_list"] = urls;
    config[kPrefix + "allow_http"] = "yes";
    return Json::FastWriter().write(root);
  }

  // "create_transfer" then "start_transfer"; the new transfer's id, empty
  // when either failed.
  std::string createAndStart(const std::string& request) {
    const Json::Value created = user_->call("create_transfer", request);
    EXPECT_EQ(created["status"].asString(), "ok") << created;
    const std::string id = link_parse(created["payload"].asString())["transferId"].asString();
    EXPECT_EQ(id.size(), 36u) << created;
    if (created["status"] != "ok") return {};
    const Json::Value started = user_->call("start_transfer", created["payload"].asString());
    EXPECT_EQ(started["status"].asString(), "ok") << started;
    EXPECT_EQ(started["payload"].asString(), created["payload"].asString());
    return started["status"] == "ok" ? id : std::string();
  }

  // The transfer's messages up to its post-transfer event.
  std::vector<Json::Value> toTheEnd(const std::string& id) {
    return user_->until(
        id, [](const Json::Value& m) { return isEvent(m, "event", kPostTransferEvent); });
  }

  // Waits until the transfer has moved bytes.
  void awaitBytes(const std::string& id) {
    const auto seen = user_->until(id, [](const Json::Value& m) {
      return isProgress(m) && m["bytes_transferred"].asUInt64() > 0;
    });
    ASSERT_FALSE(seen.empty() || !isProgress(seen.back())) << describe(seen);
  }

  fs::path stored(const std::string& name) const { return server_->storage() / "alice" / name; }
  // The local statistics of a finished transfer; empty until written.
  std::string statistics(const std::string& id) const {
    std::error_code error;
    return fs::exists(statistics_ / (id + ".txt"), error)
               ? TempDir::read(statistics_ / (id + ".txt"))
               : "";
  }

  TempDir work_;
  std::unique_ptr<RestartableTransferServer> server_;
  std::unique_ptr<RunningClient> program_;
  std::unique_ptr<UserLink> user_;
  fs::path downloads_;
  fs::path manifests_;
  fs::path statistics_;  // the local statistics file of each finished transfer
};

TEST_F(TransferClientE2eTest, ATreeGoesUpAndComesBackEqualWithItsEventsInOrder) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  const fs::path tree = work_ / "tree";
  work_.write("tree/docs/a.bin", patterned_bytes(70000));
  work_.write("tree/docs/deeper/b.bin", "b");
  work_.write("tree/c.bin", "");

  const std::string up =
      createAndStart(request(true, tree.string(), "/up", {{"generate_manifest", "true"}}));
  ASSERT_FALSE(up.empty());
  const std::vector<Json::Value> sent =
      user_->until(up, [](const Json::Value& m) { return isEvent(m, "metadata"); });
  ASSERT_TRUE(!sent.empty() && isEvent(sent.back(), "metadata")) << describe(sent);
  EXPECT_EQ(tree_digest(stored("up/tree")), tree_digest(tree));

  // Started, connected, bytes moving, completed, then the outcome and its manifest.
  const long started =
      indexOf(sent, [](const Json::Value& m) { return isEvent(m, "status", kStarted); });
  const long preTransfer =
      indexOf(sent, [](const Json::Value& m) { return isEvent(m, "event", kPreTransferEvent); });
  const long firstProgress = indexOf(sent, isProgress);
  const long completed =
      indexOf(sent, [](const Json::Value& m) { return isEvent(m, "status", kCompleted); });
  const long post =
      indexOf(sent, [](const Json::Value& m) { return isEvent(m, "event", kPostTransferEvent); });
  EXPECT_EQ(started, 0) << describe(sent);
  EXPECT_LT(started, preTransfer) << describe(sent);
  EXPECT_LT(preTransfer, firstProgress) << describe(sent);
  EXPECT_LT(firstProgress, completed) << describe(sent);
  EXPECT_LT(completed, post) << describe(sent);
  EXPECT_EQ(post + 2, static_cast<long>(sent.size())) << describe(sent);

  std::uint64_t transferred = 0;
  Json::Value lastProgress;
  for (const Json::Value& m : sent) {
    if (!isProgress(m)) continue;
    EXPECT_GE(m["bytes_transferred"].asUInt64(), transferred) << describe(sent);
    transferred = m["bytes_transferred"].asUInt64();
    lastProgress = m;
  }
  EXPECT_EQ(lastProgress["bytes_transferred"].asUInt64(), 70001u) << describe(sent);
  EXPECT_EQ(lastProgress["percent_complete"].asUInt64(), 100u) << describe(sent);
  EXPECT_EQ(sent[post]["status"].asString(), "SUCCESS");
  EXPECT_EQ(sent[post]["transferSize"].asString(), "70001");
  EXPECT_EQ(sent[post]["transferType"].asString(), "API");
  EXPECT_EQ(sent[started]["transferType"].asString(), "API");
  const fs::path manifest = sent.back()["manifestPath"].asString();
  EXPECT_EQ(manifest.parent_path(), manifests_);
  EXPECT_TRUE(fs::is_regular_file(manifest)) << manifest;

  const std::string down = createAndStart(request(false, "up/tree", downloads_.string()));
  ASSERT_FALSE(down.empty());
  const std::vector<Json::Value> received = toTheEnd(down);
  ASSERT_FALSE(received.empty()) << describe(received);
  EXPECT_EQ(received.back()["status"].asString(), "SUCCESS") << describe(received);
  EXPECT_EQ(received.back()["destination"].asString(), downloads_.string());
  EXPECT_EQ(tree_digest(downloads_ / "up" / "tree"), tree_digest(tree));
  // No manifest was asked for.
  EXPECT_EQ(indexOf(received, [](const Json::Value& m) { return isEvent(m, "metadata"); }), -1);

  // The transfer ran: it is no longer there to start.
  const Json::Value again = user_->call("start_transfer", R"({"transferId":")" + down + R"("})");
  EXPECT_EQ(again["status"].asString(), "error") << again;
}

TEST_F(TransferClientE2eTest, AServerIsTrustedThroughTheConfiguredCertificateFilesBesideTheBundle) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  work_.write("one.bin", "one");
  startServer();
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "the server's CA configured" : "the system bundle alone");
    Json::Value config(Json::objectValue);
    if (configured) config["trusted-certificates"].append(server_->ca_file().string());
    start(config, false);
    const std::string id = createAndStart(request(true, (work_ / "one.bin").string(), "/trusted"));
    ASSERT_FALSE(id.empty());
    const std::vector<Json::Value> events = toTheEnd(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"].asString() == "SUCCESS", configured) << describe(events);
    EXPECT_EQ(fs::exists(stored("trusted/one.bin")), configured);
  }
}

TEST_F(TransferClientE2eTest, ARunningTransferIsCancelledOrSpedUpOverTheLink) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  // At 40000 bytes a second the file would take far longer than any wait here.
  const fs::path source = work_.write("src/one.bin", patterned_bytes(2000 * 1000));
  const std::map<std::string, std::string> slow = {{"bandwidth_throttle", "40000"}};

  const std::string cancelled = createAndStart(request(true, source.string(), "/cancelled", slow));
  ASSERT_FALSE(cancelled.empty());
  awaitBytes(cancelled);
  const Json::Value cancel =
      user_->call("cancel_transfer", R"({"transferId":")" + cancelled + R"("})");
  EXPECT_EQ(cancel["status"].asString(), "ok") << cancel;
  const std::vector<Json::Value> ended = toTheEnd(cancelled);
  ASSERT_FALSE(ended.empty()) << describe(ended);
  EXPECT_EQ(ended.back()["status"].asString(), "CANCELLED") << describe(ended);
  EXPECT_GE(indexOf(ended, [](const Json::Value& m) { return isEvent(m, "status", kCanceled); }), 0)
      << describe(ended);
  EXPECT_FALSE(fs::exists(stored("cancelled/one.bin")));

  const std::string faster = createAndStart(request(true, source.string(), "/faster", slow));
  ASSERT_FALSE(faster.empty());
  awaitBytes(faster);
  const Json::Value raised =
      user_->call("set_bandwidth", R"({"transferId":")" + faster + R"(","bandwidth":"100000000"})");
  EXPECT_EQ(raised["status"].asString(), "ok") << raised;
  const std::vector<Json::Value> done = toTheEnd(faster);
  ASSERT_FALSE(done.empty()) << describe(done);
  EXPECT_EQ(done.back()["status"].asString(), "SUCCESS") << describe(done);
  EXPECT_EQ(file_sha256(stored("faster/one.bin")), file_sha256(source));
  EXPECT_EQ(
      indexOf(done, [](const Json::Value& m) { return isEvent(m, "event", kCancelledEvent); }), -1);
}

TEST_F(TransferClientE2eTest, ADownloadKeepsTheFileTheRequestAskedToKeep) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  // Sizes differ: equal size and time is the engine's test for the same file.
  const fs::path source = work_.write("src/report.txt", "the new report, longer\n");
  const std::string up = createAndStart(request(true, source.string(), "/in"));
  ASSERT_FALSE(up.empty());
  const std::vector<Json::Value> sent = toTheEnd(up);
  ASSERT_FALSE(sent.empty()) << describe(sent);
  ASSERT_EQ(sent.back()["status"].asString(), "SUCCESS") << describe(sent);

  const fs::path kept = downloads_ / "in" / "report.txt";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "the old report\n";
  const std::string old = file_sha256(kept);
  const std::string down = createAndStart(request(false, "in/report.txt", downloads_.string(),
                                                  {{"file_collision_handling", "version"}}));
  ASSERT_FALSE(down.empty());
  const std::vector<Json::Value> received = toTheEnd(down);
  ASSERT_FALSE(received.empty()) << describe(received);
  EXPECT_EQ(received.back()["status"].asString(), "SUCCESS") << describe(received);
  EXPECT_EQ(file_sha256(kept), old) << "the download overwrote the file it was asked to keep";
  std::vector<std::string> versions;
  for (const auto& entry : fs::directory_iterator(kept.parent_path())) {
    if (entry.path() != kept) versions.push_back(file_sha256(entry.path()));
  }
  EXPECT_EQ(versions, std::vector<std::string>{file_sha256(source)});
}

TEST_F(TransferClientE2eTest, AServerCertificateInTheRequestDoesNotMakeTheServerTrusted) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start(false);
  const fs::path source = work_.write("src/one.bin", "one");
  Json::Value server;
  server["target"] = "localhost";
  server["relays"].append("127.0.0.1");
  server["protocols"]["tcp"] = server_->port();
  server["caCert"] = TempDir::read(server_->ca_file());
  Json::Value servers(Json::arrayValue);
  servers.append(server);
  Json::Value root = link_parse(request(true, source.string(), "/untrusted", {{"restarts", "0"}}));
  Json::Value& config = root["transferConfig"];
  config.removeMember(kPrefix + "url_list");
  config[kPrefix + "servers"] = Json::FastWriter().write(servers);

  const std::string id = createAndStart(Json::FastWriter().write(root));
  ASSERT_FALSE(id.empty());
  const std::vector<Json::Value> ended = toTheEnd(id);
  ASSERT_FALSE(ended.empty()) << describe(ended);
  EXPECT_EQ(ended.back()["status"].asString(), "FAILURE") << describe(ended);
  EXPECT_GE(indexOf(ended,
                    [](const Json::Value& m) {
                      return isEvent(m, "error") &&
                             m["code_msg"].asString().find("certificate was rejected") !=
                                 std::string::npos;
                    }),
            0)
      << describe(ended);
  EXPECT_FALSE(fs::exists(stored("untrusted/one.bin")));
}

TEST_F(TransferClientE2eTest, TheProgramSendsItsTransfersThroughTheSystemsProxy) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  TinyProxy proxy;
  start(true, proxy.url());
  const fs::path source = work_.write("src/proxied.bin", patterned_bytes(300 * 1000));
  const std::string id = createAndStart(tunnelled(request(true, source.string(), "/proxied")));
  ASSERT_FALSE(id.empty());
  const std::vector<Json::Value> ended = toTheEnd(id);
  ASSERT_FALSE(ended.empty()) << describe(ended);
  EXPECT_EQ(ended.back()["status"].asString(), "SUCCESS") << describe(ended) << proxy.log();
  EXPECT_EQ(file_sha256(stored("proxied/proxied.bin")), file_sha256(source));
  EXPECT_NE(proxy.log().find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << "the tunnel did not go through the proxy:\n"
      << proxy.log();
  // The statistics say what the transfer used.
  EXPECT_TRUE(wait_until([&] {
    return statistics(id).find("usingProxy: true\n") != std::string::npos;
  })) << statistics(id);
}

TEST_F(TransferClientE2eTest, AProxyNamedByTheRequestIsNotUsed) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  TinyProxy named;
  TinyProxy system;
  start(true, system.url());
  const fs::path source = work_.write("src/named.bin", "named");
  const std::string id = createAndStart(tunnelled(request(
      true, source.string(), "/named",
      {{"http.proxy_host", "127.0.0.1"}, {"http.proxy_port", std::to_string(named.port())}})));
  ASSERT_FALSE(id.empty());
  const std::vector<Json::Value> ended = toTheEnd(id);
  ASSERT_FALSE(ended.empty()) << describe(ended);
  EXPECT_EQ(ended.back()["status"].asString(), "SUCCESS") << describe(ended) << system.log();
  const std::string server = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(named.log().find(server), std::string::npos) << named.log();
  EXPECT_NE(system.log().find(server), std::string::npos) << system.log();
}

TEST_F(TransferClientE2eTest, ARequestWhoseDirectionAndModeDisagreeIsRefusedAndNothingMoves) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  const fs::path mine = work_.write("src/mine.txt", "sent only as an upload\n");
  const fs::path remote = server_->storage() / "alice" / "pub" / "r.txt";
  fs::create_directories(remote.parent_path());
  std::ofstream(remote) << "from the server\n";
  struct Case {
    const char* shows;
    const char* direction;  // root "direction"; "" for none
    bool sends;             // an upload's files and folder, else a download's
    const char* mode;       // "" for none
    const char* refusal;    // "" when it runs
  };
  // clang-format off
  const Case cases[] = {
      {"a download that would send", "download", true, "SEND",
       "the request's direction \"download\" contradicts its mode \"SEND\""},
      {"an upload that would receive", "upload", false, "RECEIVE",
       "the request's direction \"upload\" contradicts its mode \"RECEIVE\""},
      {"an upload without a mode runs as a download", "upload", true, "",
       "the request's direction \"upload\" contradicts its mode \"\""},
      {"no direction's word", "sideways", true, "SEND",
       "the request's direction \"sideways\" is neither upload nor download"},
      {"an upload", "upload", true, "SEND", ""},
      {"a download", "download", false, "RECEIVE", ""},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string folder = "/case-" + std::to_string(++n);
    Json::Value root = link_parse(c.sends ? request(true, mine.string(), folder)
                                          : request(false, "pub/r.txt", downloads_.string()));
    root["direction"] = c.direction;
    if (*c.mode == '\0') {
      root["transferConfig"].removeMember(kPrefix + "mode");
    } else {
      root["transferConfig"][kPrefix + "mode"] = c.mode;
    }
    const Json::Value created = user_->call("create_transfer", Json::FastWriter().write(root));
    const Json::Value payload = link_parse(created["payload"].asString());
    if (*c.refusal != '\0') {
      EXPECT_EQ(created["status"].asString(), "error") << created;
      EXPECT_EQ(payload["refusal"].asString(), c.refusal) << created;
      EXPECT_FALSE(payload.isMember("transferId"));
      continue;
    }
    ASSERT_EQ(created["status"].asString(), "ok") << created;
    const Json::Value started = user_->call("start_transfer", created["payload"].asString());
    ASSERT_EQ(started["status"].asString(), "ok") << started;
    const std::vector<Json::Value> ended = toTheEnd(payload["transferId"].asString());
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back()["status"].asString(), "SUCCESS") << describe(ended);
  }
  EXPECT_EQ(TempDir::read(stored("case-5/mine.txt")), "sent only as an upload\n");
  for (const int refused : {1, 3, 4}) {
    EXPECT_FALSE(fs::exists(stored("case-" + std::to_string(refused)))) << refused;
  }
  EXPECT_EQ(TempDir::read(downloads_ / "pub" / "r.txt"), "from the server\n");
}

TEST_F(TransferClientE2eTest, TheManifestTokenNeverReachesTheEngineNorItsLog) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  const fs::path source = work_.write("src/with-manifest.bin", "one");
  const std::string token = "tok-s3cr3t-4711";
  const std::string id = createAndStart(
      request(true, source.string(), "/manifested",
              {{"process_manifest_token", token},
               {"process_manifest_endpoint", "https://api.dovrane.example/manifest"}}));
  ASSERT_FALSE(id.empty());
  const std::vector<Json::Value> ended = toTheEnd(id);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["status"].asString(), "SUCCESS") << describe(ended);
  // The engine's log of the transfer shows its logon parameters.
  const fs::path logs = program_->environment().getTransferLogFolder().getStdPath();
  std::string engineLogs;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    if (entry.is_regular_file()) engineLogs += TempDir::read(entry.path());
  }
  EXPECT_NE(engineLogs.find("destination_dir"), std::string::npos) << "the parameters are logged";
  EXPECT_EQ(engineLogs.find(token), std::string::npos);
  EXPECT_EQ(engineLogs.find("process_manifest_token"), std::string::npos)
      << "not among the logon parameters";
  EXPECT_EQ(program_->logText().find(token), std::string::npos);
}

// Its own suite, so that the library's restart delay (at least ten seconds)
// runs beside the other transfers.
class ServerRestartE2eTest : public TransferClientE2eTest {};

TEST_F(ServerRestartE2eTest, AnUploadCutOffByTheServersRestartResumes) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  // Throttled so that the cut comes while the file is on its way; the library
  // waits its restart delay (at least ten seconds) before it tries again.
  constexpr std::size_t kSize = 2500 * 1000 + 321;
  const fs::path source = work_.write("src/large.bin", patterned_bytes(kSize));
  const fs::path workFile = stored("in/#work_file#large.bin");
  const std::string id =
      createAndStart(request(true, source.string(), "/in", {{"bandwidth_throttle", "1000000"}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    const auto size = fs::file_size(workFile, error);
    return !error && size >= 1200 * 1000;
  }));
  server_->restart();

  const std::vector<Json::Value> messages = toTheEnd(id);
  ASSERT_FALSE(messages.empty()) << describe(messages) << server_->current().log();
  EXPECT_EQ(messages.back()["status"].asString(), "SUCCESS")
      << describe(messages) << server_->current().log();
  EXPECT_EQ(file_sha256(stored("in/large.bin")), file_sha256(source));
  // The second server took the first part as it was.
  EXPECT_NE(server_->current().log().find("offering to resume"), std::string::npos)
      << server_->current().log();
  const long restart =
      indexOf(messages, [](const Json::Value& m) { return isEvent(m, "event", kRestartEvent); });
  ASSERT_GE(restart, 0) << describe(messages);
  EXPECT_EQ(messages[restart]["currentRetry"].asString(), "1");
}

}  // namespace
