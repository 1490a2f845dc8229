#pragma once
// The portal page's side of a push-service session, played on the stand-in
// (tools/standin, service "push") through its control API: it publishes
// requests into the application's subscribe channel (encrypted and split as
// the page does), reads what the application published, reassembled and
// decrypted, and raises presence events.

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/standin.h"
#include "tests/support/wait.h"
#include "user/messaging/message.h"
#include "user/messaging/message_encryptor.h"

namespace brevanto::test {

// One stand-in log time ("2026-12-14T19:30:00.123Z") in milliseconds of the day.
inline long long standin_millis(const StandinRequest& r) {
  const std::string t = r.entry["time"].asString();
  if (t.size() < 23) return 0;
  return ((std::stoll(t.substr(11, 2)) * 60 + std::stoll(t.substr(14, 2))) * 60 +
          std::stoll(t.substr(17, 2))) *
             1000 +
         std::stoll(t.substr(20, 3));
}

class PushPage {
 public:
  explicit PushPage(const Standin& standin) : standin_(standin) {}

  // Sends a request envelope into `channel`: its content encrypted with
  // `key` (base64, empty: plain), then cut into parts of `partSize` bytes.
  void sendRequest(const std::string& channel, const std::string& context,
                   const std::string& content, const std::string& originator,
                   const std::string& key = "", std::size_t partSize = 0) {
    messaging::message m;
    m.originator = originator;
    m.messageid = "page-" + std::to_string(++sent_);
    m.type = messaging::kRequest;
    m.context = context;
    m.content = content;
    if (!key.empty()) m = messaging::message_encryptor(key).encryptAes256Cbc(m);
    if (partSize == 0 || m.content.size() <= partSize) {
      publish(channel, m.toJson());
      return;
    }
    const auto total = static_cast<std::uint32_t>((m.content.size() + partSize - 1) / partSize);
    for (std::uint32_t part = 0; part < total; ++part) {
      messaging::multipart_message slice(m);
      slice.currentpart = part + 1;
      slice.totalparts = total;
      slice.content = m.content.substr(part * partSize, partSize);
      publish(channel, slice.toJson());
    }
  }

  void publish(const std::string& channel, const Json::Value& envelope) const {
    Json::Value body;
    body["channel"] = channel;
    body["message"] = envelope;
    standin_.control("POST", "/push/publish", body);
  }

  void presence(const std::string& channel, const std::string& uuid,
                const std::string& action) const {
    Json::Value body;
    body["channel"] = channel;
    body["uuid"] = uuid;
    body["action"] = action;
    standin_.control("POST", "/push/presence", body);
  }

  // Every envelope that arrived in the channel, in order.
  std::vector<Json::Value> raw(const std::string& channel) const {
    std::vector<Json::Value> out;
    for (const auto& m : standin_.push_messages(channel)) out.push_back(m["message"]);
    return out;
  }

  // Waits (bounded) until `count` whole messages arrived in the channel;
  // returns the whole messages so far: parts joined in order, contents
  // decrypted once `key` is given and the message is encrypted. Each round
  // asks for what came after the last envelope seen, and the stand-in holds
  // the question until something comes: the wait takes no processor time
  // from the programs that are to send.
  std::vector<messaging::message> waitForWhole(const std::string& channel, std::size_t count,
                                               const std::string& key = "") const {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    std::vector<Json::Value> envelopes;
    std::string since = "0";
    milliseconds left{0};
    for (;;) {
      for (const Json::Value& m : standin_.push_messages(channel, since, left)) {
        envelopes.push_back(m["message"]);
        since = m["timetoken"].asString();
      }
      std::vector<messaging::message> whole = assemble(envelopes, key);
      left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (whole.size() >= count || left <= milliseconds(0)) return whole;
    }
  }

  static std::vector<messaging::message> assemble(const std::vector<Json::Value>& envelopes,
                                                  const std::string& key) {
    std::vector<messaging::message> out;
    std::map<std::string, std::vector<messaging::message>> parts;
    for (const Json::Value& e : envelopes) {
      messaging::message m(e);
      if (m.totalparts > 1) {
        auto& list = parts[m.messageid];
        list.push_back(m);
        if (list.size() < m.totalparts) continue;
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.currentpart < b.currentpart; });
        m.content.clear();
        for (const auto& p : list) m.content += p.content;
        m.currentpart = m.totalparts = 1;
      }
      if (!key.empty() && m.content.find("\"cipherText\"") != std::string::npos) {
        m = messaging::message_decryptor(key).decryptAes256Cbc(m);
      }
      out.push_back(m);
    }
    return out;
  }

 private:
  const Standin& standin_;
  int sent_ = 0;
};

}  // namespace brevanto::test
