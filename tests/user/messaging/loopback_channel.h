#pragma once
// A concrete channel for tests: what is published goes out as the envelope's
// wire text (recorded) and, while listening, comes back in through the
// channel's own delivery under the channel's topic, read from that text as a
// channel reads what its service sends. Texts "from the service" can also be
// handed in directly with receive().

#include <json/reader.h>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "user/messaging/abstract_channel.h"

namespace messaging::test {

class loopback_channel : public abstract_channel {
 public:
  explicit loopback_channel(std::string topic) : topic_(std::move(topic)) {}

  void publish(const message& m) override {
    const std::string text = serializeMessage(m);
    bool echo = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      published_.push_back(text);
      echo = listening_;
    }
    if (echo) receive(text);
  }

  void listen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
  }

  // Reads a wire text as received from the service and delivers it.
  void receive(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
      throw std::runtime_error("not an envelope: " + text);
    }
    deliverMessage(topic_, message(root));
  }

  void presence(const std::string& action) { deliverPresence(presence_event(action)); }

  using abstract_channel::deliverMessage;

  std::vector<std::string> published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }

 private:
  const std::string topic_;
  mutable std::mutex mutex_;
  std::vector<std::string> published_;
  bool listening_ = false;
};

}  // namespace messaging::test
