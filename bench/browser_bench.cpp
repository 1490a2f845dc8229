// brevanto-bench-browser: the browser transfer API's own share of a page's
// transfer, in-process on loopback: (1) from the page's "upload" request to
// "start_transfer" reaching the command channel towards BrevantoClient (the
// transfer ordered to run), and (2) from an engine progress notification at
// the transfer's handler to the page's progress message arriving at the page
// over its TLS WebSocket; p50 and p99 with 1 and 10 concurrent transfers.
// BrevantoClient's side is a stand-in that answers every command at once.
//
//   brevanto-bench-browser [--rounds N]

#include <json/json.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "framework/process/base_zelk_event_bus.h"
#include "framework/process/event_notifier.h"
#include "framework/process/zelk_topic.h"
#include "net/proxy/proxy_service.h"
#include "tests/support/sending_command_channel.h"
#include "tests/support/ws_test_client.h"
#include "user/browser/api_transfer_adapter.h"
#include "user/browser/browser_certificate.h"
#include "user/browser/ws_browser_listener.h"
#include "user/messaging/msg_provider.h"
#include "user/portal/transfer_event_delegator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brevanto::test::WsTestClient;

// The receive loops in main pass the text "null" when no message came, which parses to a null
// value they can test for.
Json::Value parse(const std::string& text) {
  Json::Value root;
  Json::Reader().parse(text, root);
  return root;
}

// BrevantoClient's end: answers at once and notes when each start arrives.
class ClientStandIn : public brevanto::test::SendingCommandChannel {
 public:
  // Plays the far end of the command channel. The time is taken on entry, before parsing and
  // locking, so neither counts towards the measured interval. A create_transfer gets a fresh id,
  // "tr-1", "tr-2" and so on; other commands get their own payload back with status ok.
  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override {
    const auto now = Clock::now();
    Json::Value payload = parse(request->getPayload());
    if (request->getCommandName() == "start_transfer") {
      std::lock_guard<std::mutex> lock(mutex_);
      started_[payload["originator"].asString()] = now;
      ids_[payload["originator"].asString()] = payload["transferId"].asString();
      // Several page threads may wait here for different originators, so all are woken and each
      // checks for its own.
      changed_.notify_all();
    }
    if (request->getCommandName() == "create_transfer")
      payload["transferId"] = "tr-" + std::to_string(++next_);
    auto response = std::make_shared<CommandResponse>(request);
    response->setPayload(Json::FastWriter().write(payload));
    response->setStatus("ok");
    // The answer comes from another thread, so the callback never runs inside the caller's own
    // sendRequest call.
    std::thread([callback, response] { callback(response); }).detach();
  }
  // Waits up to 20 s for the start of one transfer. On a timeout the map lookups insert empty
  // entries, so `transferId` comes back empty; main takes that as the failure, and the returned
  // time means nothing.
  Clock::time_point awaitStart(const std::string& originator, std::string& transferId) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return started_.count(originator) != 0; });
    transferId = ids_[originator];
    return started_[originator];
  }

 private:
  // Guards started_ and ids_, which are filled together so that a waiter who finds a start also
  // finds its id.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> started_;
  std::map<std::string, std::string> ids_;
  std::atomic<int> next_{0};
};

// Builds one request message as a single line of JSON. The answer is recognised by its messageid,
// which repeats `id`.
std::string request(const std::string& context, const Json::Value& content,
                    const std::string& originator, const std::string& id) {
  Json::Value m;
  m["originator"] = originator;
  m["messageid"] = id;
  m["type"] = "request";
  m["context"] = context;
  m["content"] = content;
  return Json::FastWriter().write(m);
}

// Opens one page's connection and goes through its opening messages: the acknowledgement, one
// received message that is dropped, then the "ackackack" request with an empty encryptionInfo.
// Returns null if the connection fails. A reply to that last request is not read here; the loops
// in main pass over messages they are not looking for.
std::unique_ptr<WsTestClient> page(std::uint16_t port, const fs::path& certificate,
                                   const std::string& session) {
  auto client = std::make_unique<WsTestClient>();
  // The Origin header is part of the WebSocket handshake, so it has to be set before connecting.
  client->setOrigin("https://demo.dovrane.example");
  if (!client->connect(port, {}, certificate).empty()) return nullptr;
  Json::Value ack;
  ack["provider"] = "websocket";
  ack["sessionid"] = session;
  ack["apiVersion"] = "2";
  client->sendText(Json::FastWriter().write(ack));
  client->receiveText();
  Json::Value offer;
  offer["provider"] = "websocket";
  offer["encryptionInfo"] = Json::Value(Json::objectValue);
  client->sendText(request("ackackack", offer, "p", "a"));
  return client;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy of the samples to sort, and needs at least one: with none, size() - 1 would
// wrap round and back() would be invalid.
void report(const char* what, int concurrent, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    // Picks a real sample without interpolating. With 1000 samples p99 is index 990; with 100 it
    // is index 99, the same value as the maximum.
    return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))];
  };
  std::printf("%-44s %2d concurrent  n=%4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what,
              concurrent, samples.size(), at(0.50), at(0.99), samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  // A final "--rounds" without a value is ignored, and text that is not a number becomes 0 and is
  // raised to 1.
  int rounds = 100;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  char pattern[] = "/tmp/brevanto-bench-browser.XXXXXX";
  const fs::path home = mkdtemp(pattern);
  // The environment is changed before the first AppEnvironment call and before any thread is
  // started here, as setenv must not run while other threads read the environment.
  setenv("HOME", home.c_str(), 1);
  unsetenv("http_proxy");
  unsetenv("https_proxy");

  // Derived from the process id so that parallel runs are likely to differ: pid 45678 gives 35678.
  // The result lies between 30000 and 49999 and so fits 16 bits.
  const std::uint16_t port = 30000 + static_cast<std::uint16_t>(getpid() % 20000);
  const fs::path configFile = AppEnvironment::create()->getConfigFilePath().toString();
  fs::create_directories(configFile.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before
  // config->load() reads it.
  std::ofstream(configFile)
      << R"({"rest-server": "dovrane.example", "wsbrowser-setting": {"range": 50, "ports": [)"
      << port << "]}}";
  auto config = std::make_shared<JsonConfig>(fileops::FilePath(configFile.string()));
  config->load();
  ioc::Container::add<IJsonConfig>(config);
  auto notifier = std::make_shared<EventNotifier>();
  ioc::Container::add<IEventNotifier>(notifier);
  BaseZELKEventBus bus;
  bus.initialize();
  auto client = std::make_shared<ClientStandIn>();
  // Registered under the channel interface, while `client` keeps the concrete type because the
  // page threads call awaitStart on it.
  ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(client));
  ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
  auto delegator = std::make_shared<TransferEventDelegator>();
  ioc::Container::add<ITransferEventDelegator>(
      std::static_pointer_cast<ITransferEventDelegator>(delegator));
  delegator->start();
  // The pages' sessions are the message provider's, as in BrevantoUser.
  auto listener = std::make_shared<WSBrowserListener>();
  ioc::Container::add<WSBrowserListener>(listener);
  ioc::Container::add<IBrowserEndpoint>(std::static_pointer_cast<IBrowserEndpoint>(listener));
  auto provider = std::make_shared<MsgProvider>();
  ioc::Container::add<MsgProvider>(provider);
  provider->initialize();
  provider->start();
  auto adapter = std::make_shared<ApiTransferAdapter>();
  ioc::Container::add<IApiTransferAdapter>(std::static_pointer_cast<IApiTransferAdapter>(adapter));
  listener->initialize();
  listener->start();
  adapter->start();
  // Published after the delegator, provider, listener and adapter have been started.
  Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().publish(SystemReadyEvent{});
  // Waits at most 20 s for the listener. If it is still not listening the run goes on, and a page
  // that then cannot connect ends the program with status 1.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!listener->isListening() && Clock::now() < until) std::this_thread::yield();
  const fs::path certificate = fs::path(AppEnvironment::create()->getSslFolder().toString()) /
                               browser_certificate::kCertificateFile;

  const std::string engine = "com.brevanto.interactivetransfer.engine.";
  std::printf("browser transfer API, %d rounds\n", rounds);
  int failures = 0;
  for (const int concurrent : {1, 10}) {
    std::vector<std::unique_ptr<WsTestClient>> pages;
    for (int p = 0; p < concurrent; ++p) {
      pages.push_back(page(listener->getCurrentPort(), certificate,
                           "s" + std::to_string(concurrent) + "-" + std::to_string(p)));
      if (!pages.back()) {
        std::fprintf(stderr, "a page could not connect\n");
        return 1;
      }
    }
    // Every page's session is open before timing starts.
    const auto settled = Clock::now() + std::chrono::seconds(20);
    while (provider->sessionService().sessionIds().size() < pages.size() && Clock::now() < settled)
      std::this_thread::yield();
    std::mutex mutex;
    std::vector<double> starts, progress;
    for (int r = 0; r < rounds; ++r) {
      // One thread per page and round. Each uses just its own page's connection; `p` is captured
      // by value because the loop changes it, while `r` can be a reference since all threads are
      // joined before it moves on.
      std::vector<std::thread> threads;
      for (int p = 0; p < concurrent; ++p) {
        threads.emplace_back([&, p] {
          WsTestClient& browser = *pages[p];
          const std::string originator = "c" + std::to_string(concurrent) + "-p" +
                                         std::to_string(p) + "-r" + std::to_string(r);
          Json::Value transfer;
          transfer[engine + "mode"] = "SEND";
          transfer[engine + "files"] = "/data/a";
          transfer[engine + "destination_dir"] = "/up";
          transfer[engine + "jsId"] = originator;
          // Building the request's JSON falls inside the measured interval.
          const auto sent = Clock::now();
          browser.sendText(request("upload", transfer, originator, "m-" + originator));
          std::string transferId;
          const auto started = client->awaitStart(originator, transferId);
          // Reading up to the upload's answer clears older messages from the connection before the
          // progress part is timed.
          for (;;) {  // the upload's answer
            const Json::Value m = parse(browser.receiveText().value_or("null"));
            if (m.isNull() || m["messageid"].asString() == "m-" + originator) break;
          }
          auto event = std::make_shared<AppTransferProgressEvent>(TransferId(transferId));
          event->setBytesTransferred(1000);
          event->setBytesTotal(2000);
          const auto notified = Clock::now();
          delegator->dispatchEvent(event);
          bool seen = false;
          for (;;) {
            const Json::Value m = parse(browser.receiveText().value_or("null"));
            if (m.isNull()) break;
            // Both the context and the originator must match, so other messages, or progress of
            // another transfer, do not stop the clock.
            if (m["context"].asString() == "jhx_plugin_transferProgress" &&
                m["originator"].asString() == originator) {
              seen = true;
              break;
            }
          }
          const auto arrived = Clock::now();
          // The sample vectors and `failures` are shared by the page threads. The lock is taken
          // after `arrived`, so waiting for it is not measured.
          std::lock_guard<std::mutex> lock(mutex);
          // A transfer that missed either step counts as one failure and adds no sample to either
          // list, which keeps the two lists equally long.
          if (transferId.empty() || !seen) {
            ++failures;
            return;
          }
          starts.push_back(ms(started - sent));
          progress.push_back(ms(arrived - notified));
          // Done after the measurement, so handlers of finished transfers do not pile up and slow
          // later rounds.
          delegator->removeTransferEventHandler(transferId);
        });
      }
      for (auto& t : threads) t.join();
    }
    // Empty when every transfer failed, which report cannot take. Otherwise 100 rounds with 10
    // pages give up to 1000 samples.
    if (!starts.empty()) report("page \"upload\" -> start_transfer sent", concurrent, starts);
    if (!progress.empty()) report("progress notification -> page message", concurrent, progress);
  }
  // Adapter, listener, provider and delegator stop in the reverse of the order they were started
  // in. The container lets go of its objects after that, and the temporary home is deleted last.
  adapter->stop();
  listener->stop();
  listener->cleanup();
  provider->stop();
  delegator->stop();
  notifier->stop();
  bus.stop();
  ioc::Container::clear();
  fs::remove_all(home);
  if (failures)
    std::fprintf(stderr, "%d transfers without a start or a progress message\n", failures);
  return failures ? 1 : 0;
}
