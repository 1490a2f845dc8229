// Transfers through the HTTP tunnel: a tree goes up and comes back down equal
// by SHA-256, directly to the server's tunnel endpoint and through real HTTP
// proxies: tinyproxy, which serves one request per connection, so the tunnel
// must reconnect between requests without losing or repeating bytes, and
// squid, which keeps connections and cuts off a request whose body fills
// the 512 KiB it buffers.

#include <gtest/gtest.h>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/squid.h"
#include "tests/support/tinyproxy.h"

namespace brevanto::test {
namespace {

void make_small_tree(const std::filesystem::path& root) {
  write_file(root / "empty.txt", "");
  write_file(root / "a" / "one element.bin", seeded_bytes(64000, 11));
  write_file(root / "a" / "b" / "over a request.bin", seeded_bytes(300 * 1000 + 7, 12));
  write_file(root / "Grüße.txt", "Grüße\n");
}

enum class Proxy { none, tinyproxy, squid };

struct Route {
  const char* name;
  Proxy proxy;
};

struct TunnelCase {
  EncryptionMode mode;
  Route route;
};

void PrintTo(const TunnelCase& c, std::ostream* out) { *out << c.mode.engine << "_" << c.route.name; }

// A tunnel job through the proxy that runs (if any).
class TunnelTest : public E2eTest {
 protected:
  void start_proxy(Proxy proxy) {
    if (proxy == Proxy::tinyproxy) tinyproxy_ = std::make_unique<TinyProxy>();
    if (proxy == Proxy::squid) squid_ = std::make_unique<Squid>();
  }
  EngineJob tunnel_job(const std::string& direction, const std::string& destination,
                       std::vector<std::string> files, const char* mode) {
    EngineJob j = job(direction, destination, std::move(files), mode);
    j.scheme = "http";
    int port = tinyproxy_ ? tinyproxy_->port() : squid_ ? squid_->port() : 0;
    if (port != 0) {
      j.properties["http.proxy_host"] = "127.0.0.1";
      j.properties["http.proxy_port"] = std::to_string(port);
    }
    return j;
  }
  std::string logs() const {
    return server_->log() + (tinyproxy_ ? tinyproxy_->log() : "") + (squid_ ? squid_->log() : "");
  }
  std::unique_ptr<TinyProxy> tinyproxy_;
  std::unique_ptr<Squid> squid_;
};

class HttpTunnel : public TunnelTest, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(HttpTunnel, TreeComesBackIdenticalThroughTheTunnel) {
  start_server({GetParam().mode.server});
  start_proxy(GetParam().route.proxy);
  const char* mode = GetParam().mode.engine;
  const std::filesystem::path source = work_ / "src" / "tree";
  make_small_tree(source);
  const auto sent = tree_digest(source);

  EngineRun upload(tunnel_job("upload", "/up", {source.string()}, mode));
  EngineAttempt up = upload.attempt();
  ASSERT_EQ(up.completion, SESSION_EXIT_SUCCESS) << up.messages << logs();
  EXPECT_EQ(tree_digest(stored("up/tree")), sent);

  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);
  EngineRun download(tunnel_job("download", destination.string(), {"up/tree"}, mode));
  EngineAttempt down = download.attempt();
  ASSERT_EQ(down.completion, SESSION_EXIT_SUCCESS) << down.messages << logs();
  EXPECT_EQ(tree_digest(destination / "up" / "tree"), sent);
}

constexpr Route kDirect{"direct", Proxy::none};
constexpr Route kTinyproxy{"tinyproxy", Proxy::tinyproxy};
constexpr Route kSquid{"squid", Proxy::squid};
const TunnelCase kCases[] = {
    {kModes[0], kDirect},    {kModes[1], kDirect},    {kModes[2], kDirect},
    {kModes[0], kTinyproxy}, {kModes[1], kTinyproxy}, {kModes[2], kTinyproxy},
    {kModes[0], kSquid},     {kModes[1], kSquid},     {kModes[2], kSquid},
};

INSTANTIATE_TEST_SUITE_P(EveryModeAndRoute, HttpTunnel, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return std::string(info.param.mode.engine) + "_" + info.param.route.name;
                         });

// Transfers one after another from one address, as a script or a few users
// behind one proxy make them. Each holds two tunnels and closes both as it
// ends, so the server gives their places among the address's connections
// back at once and never turns the next transfer away; a logon refused over
// a tunnel closes it too.
TEST_F(TunnelTest, ThirtyTransfersInARowFromOneAddressAllSucceed) {
  const std::filesystem::path source = work_ / "src" / "small.txt";
  write_file(source, "small\n");
  for (int i = 1; i <= 30; ++i) {
    if (i % 10 == 0) {
      EngineJob refused = tunnel_job("upload", "/row", {source.string()}, "strong");
      refused.password = "not-the-password";
      EngineRun wrong(refused);
      EXPECT_NE(wrong.attempt().completion, SESSION_EXIT_SUCCESS);
    }
    EngineRun upload(tunnel_job("upload", "/row", {source.string()}, "strong"));
    EngineAttempt up = upload.attempt();
    ASSERT_EQ(up.completion, SESSION_EXIT_SUCCESS) << "transfer " << i << ":\n" << up.messages << logs();
  }
  EXPECT_EQ(TempDir::read(stored("row/small.txt")), "small\n");
}

using SquidTunnel = TunnelTest;

// An upload of many megabytes makes requests of every size the tunnel sends,
// and they start as large as direct ones (8 MB). squid passes a request body
// on as the server takes it and holds what has not gone yet in a buffer of
// 512 KiB; when the body fills it (the engine writes faster than the way on
// to the server takes), squid ends the request without an answer. That
// happens at most once: the tunnel then sends what was cut off, and every
// later request, below that buffer, and every byte arrives once.
TEST_F(SquidTunnel, ALargeUploadStartsWithLargeRequestsAndKeepsBelowSquidsBufferOnceCutOff) {
  start_proxy(Proxy::squid);
  const std::filesystem::path source = work_ / "src" / "large.bin";
  write_file(source, seeded_bytes(24 << 20, 53));

  EngineRun upload(tunnel_job("upload", "/up", {source.string()}, "strong"));
  EngineAttempt up = upload.attempt();
  ASSERT_EQ(up.completion, SESSION_EXIT_SUCCESS) << up.messages << logs();
  EXPECT_EQ(file_sha256(stored("up/large.bin")), file_sha256(source));
  const std::vector<SquidRequest> requests = squid_->requests();
  int posts = 0, large = 0, cut_off = 0;
  for (const SquidRequest& r : requests) {
    if (r.method != "POST") continue;
    ++posts;
    if (r.bytes >= 512 * 1024) ++large;
    if (r.outcome == "TCP_MISS/200") {
      EXPECT_TRUE(cut_off == 0 || r.bytes < 512 * 1024) << r.bytes << " after a cut-off request";
    } else {
      ++cut_off;
      EXPECT_GE(r.bytes, 512 * 1024) << r.outcome << ": only a request larger than the buffer";
    }
  }
  EXPECT_GT(posts, 0) << "the file's bytes went through squid as request bodies";
  EXPECT_GT(large, 0) << "requests through a proxy start as large as direct ones";
  EXPECT_LE(cut_off, 1) << "once cut off, the session keeps below the buffer";
}

}  // namespace
}  // namespace brevanto::test
