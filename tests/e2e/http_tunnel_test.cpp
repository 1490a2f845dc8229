// Transfers through the HTTP tunnel: a tree goes up and comes back down equal
// by SHA-256, directly to the server's tunnel endpoint and through a real
// HTTP proxy (tinyproxy, which serves one request per connection, so the
// tunnel must reconnect between requests without losing or repeating bytes).

#include <gtest/gtest.h>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tinyproxy.h"

namespace brevanto::test {
namespace {

void make_small_tree(const std::filesystem::path& root) {
  write_file(root / "empty.txt", "");
  write_file(root / "a" / "one element.bin", seeded_bytes(64000, 11));
  write_file(root / "a" / "b" / "over a request.bin", seeded_bytes(300 * 1000 + 7, 12));
  write_file(root / "Grüße.txt", "Grüße\n");
}

struct Route {
  const char* name;
  bool proxy;
};

struct TunnelCase {
  EncryptionMode mode;
  Route route;
};

void PrintTo(const TunnelCase& c, std::ostream* out) { *out << c.mode.engine << "_" << c.route.name; }

class HttpTunnel : public E2eTest, public ::testing::WithParamInterface<TunnelCase> {
 protected:
  EngineJob tunnel_job(const std::string& direction, const std::string& destination,
                       std::vector<std::string> files) {
    EngineJob j = job(direction, destination, std::move(files), GetParam().mode.engine);
    j.scheme = "http";
    if (proxy_) {
      j.properties["http.proxy_host"] = "127.0.0.1";
      j.properties["http.proxy_port"] = std::to_string(proxy_->port());
    }
    return j;
  }
  std::unique_ptr<TinyProxy> proxy_;
};

TEST_P(HttpTunnel, TreeComesBackIdenticalThroughTheTunnel) {
  start_server({GetParam().mode.server});
  if (GetParam().route.proxy) proxy_ = std::make_unique<TinyProxy>();
  const std::filesystem::path source = work_ / "src" / "tree";
  make_small_tree(source);
  const auto sent = tree_digest(source);

  EngineRun upload(tunnel_job("upload", "/up", {source.string()}));
  EngineAttempt up = upload.attempt();
  ASSERT_EQ(up.completion, SESSION_EXIT_SUCCESS)
      << up.messages << server_->log() << (proxy_ ? proxy_->log() : "");
  EXPECT_EQ(tree_digest(stored("up/tree")), sent);

  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);
  EngineRun download(tunnel_job("download", destination.string(), {"up/tree"}));
  EngineAttempt down = download.attempt();
  ASSERT_EQ(down.completion, SESSION_EXIT_SUCCESS)
      << down.messages << server_->log() << (proxy_ ? proxy_->log() : "");
  EXPECT_EQ(tree_digest(destination / "up" / "tree"), sent);
}

constexpr Route kDirect{"direct", false};
constexpr Route kProxied{"tinyproxy", true};
const TunnelCase kCases[] = {
    {kModes[0], kDirect}, {kModes[1], kDirect}, {kModes[2], kDirect},
    {kModes[0], kProxied}, {kModes[1], kProxied}, {kModes[2], kProxied},
};

INSTANTIATE_TEST_SUITE_P(EveryModeAndRoute, HttpTunnel, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return std::string(info.param.mode.engine) + "_" + info.param.route.name;
                         });

}  // namespace
}  // namespace brevanto::test
