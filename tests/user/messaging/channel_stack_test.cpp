// The stack a session builds: encryption over splitting over a transport.
// Messages are encrypted whole, cut into parts for the transport, put back
// together and decrypted, and delivered by topic on the transport's thread.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/base64.h"
#include "tests/support/wait.h"
#include "tests/user/messaging/loopback_channel.h"
#include "user/messaging/encrypt_message_channel.h"
#include "user/messaging/split_message_channel.h"

namespace messaging {
namespace {

using brevanto::test::wait_until;
using test::loopback_channel;

struct SessionStack {
  explicit SessionStack(std::uint32_t maxsize)
      : transport(std::make_shared<loopback_channel>("page")),
        split(std::make_shared<split_message_channel>(transport, maxsize)),
        top(std::make_shared<encrypt_message_channel>(
            split, kModeAes256Cbc, SSLhelper::base64().encode(std::string(32, 'k')))) {
    top->subscribe("page", [this](const message& m) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(m);
      threads.push_back(std::this_thread::get_id());
    });
    top->subscribe("elsewhere", [this](const message&) {
      std::lock_guard<std::mutex> lock(mutex);
      elsewhere = true;
    });
    top->setErrorHandler([this](const messaging_error& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e.message);
    });
    top->listen();
  }
  ~SessionStack() { top->stop(); }

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size() + errors.size();
  }

  std::shared_ptr<loopback_channel> transport;
  std::shared_ptr<split_message_channel> split;
  std::shared_ptr<encrypt_message_channel> top;
  std::mutex mutex;
  std::vector<message> received;
  std::vector<std::thread::id> threads;
  std::vector<std::string> errors;
  bool elsewhere = false;
};

message withContent(const std::string& content, const std::string& id) {
  message m;
  m.originator = "brevanto-app";
  m.messageid = id;
  m.type = kEvent;
  m.context = "jhx_plugin_transferProgress";
  m.content = content;
  return m;
}

TEST(ChannelStack, EncryptsWholeThenSplitsAndDeliversBackInOrder) {
  SessionStack stack(40);
  stack.top->configure(Json::Value(Json::objectValue));  // not encrypting yet
  stack.top->publish(withContent("{\"plain\":true}\n", "m0"));
  // Delivery is asynchronous: the plain message is read before encryption
  // is switched on (sessions switch it on once, before any traffic).
  ASSERT_TRUE(wait_until([&] { return stack.count() == 1; }));
  Json::Value on(Json::objectValue);
  on["encrypt"] = true;
  stack.top->configure(on);
  // '#' is no letter of base64 nor of the cipher text's envelope.
  const std::string big = "{\"text\":\"" + std::string(500, '#') + "\xE2\x82\xAC\"}\n";
  for (int i = 1; i <= 20; ++i) stack.top->publish(withContent(big, "m" + std::to_string(i)));
  ASSERT_TRUE(wait_until([&] { return stack.count() == 21; }));
  stack.top->stop();

  const auto sent = stack.transport->published();
  ASSERT_GT(sent.size(), 21u);
  for (const std::string& text : sent) {
    Json::Value root;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
    // Parts of at most 40 bytes of (encrypted) content, never the plain text.
    ASSERT_LE(root["content"].asString().size(), 40u);
    EXPECT_EQ(root["content"].asString().find('#'), std::string::npos);
  }
  EXPECT_TRUE(stack.errors.empty());
  ASSERT_EQ(stack.received.size(), 21u);
  EXPECT_EQ(stack.received[0].content, "{\"plain\":true}\n");
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(stack.received[i].messageid, "m" + std::to_string(i));
    EXPECT_EQ(stack.received[i].content, big);
    EXPECT_EQ(stack.received[i].context, "jhx_plugin_transferProgress");
    EXPECT_NE(stack.threads[i], std::this_thread::get_id());
  }
  EXPECT_FALSE(stack.elsewhere);
}

// Publishers on several threads at once, while the stack also receives.
TEST(ChannelStack, ManyPublishersAtOnce) {
  SessionStack stack(64);
  Json::Value on(Json::objectValue);
  on["encrypt"] = true;
  stack.top->configure(on);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        stack.top->publish(
            withContent("{\"id\":\"" + id + "\",\"pad\":\"" + std::string(150, 'p') + "\"}\n", id));
      }
    });
  }
  for (auto& p : publishers) p.join();
  ASSERT_TRUE(wait_until([&] { return stack.count() == kThreads * kEach; }));
  stack.top->stop();
  EXPECT_TRUE(stack.errors.empty());
  for (const message& m : stack.received) {
    EXPECT_NE(m.content.find("\"id\":\"" + m.messageid + "\""), std::string::npos) << m.content;
  }
}

}  // namespace
}  // namespace messaging
