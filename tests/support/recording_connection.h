#pragma once
// A local-link client connection that keeps what a session asks it to send,
// for tests of sessions and of what is sent through them.

#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/link/session.h"

namespace brevanto::test {

class RecordingConnection : public IClientConnection {
 public:
  bool sendJson(const Json::Value& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_.push_back(value);
    return true;
  }
  bool sendText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
    return true;
  }
  std::vector<Json::Value> documents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return documents_;
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  // The "payload" member of the n-th text sent.
  std::string payload(std::size_t n) {
    Json::Value message;
    Json::Reader().parse(texts().at(n), message);
    return message["payload"].asString();
  }

 private:
  std::mutex mutex_;
  std::vector<Json::Value> documents_;
  std::vector<std::string> texts_;
};

}  // namespace brevanto::test
