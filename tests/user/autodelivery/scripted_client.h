#pragma once
// BrevantoClient's end of the remote commands as a test scripts it: the user
// program's real command channel (pending commands, time-outs, callbacks),
// whose requests are answered here instead of going out on the link.
// "create_transfer" gets "ok" with a new transfer id ("t-1", "t-2", ...),
// "start_transfer", "cancel_transfer" and "query_transfer" get "ok"; a name
// can be answered otherwise, held until the test releases it, or left
// unanswered (its time-out answers). Header only.
//
//   auto client = std::make_shared<ScriptedClient>();
//   ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(client));
//   client->answer("query_transfer", "error");
//   client->hold("start_transfer");  ...  client->releaseHeld();

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "user/shell/user_remote_cmd_channel.h"

namespace brevanto::test {

class ScriptedClient : public UserRemoteCmdChannel {
 public:
  ScriptedClient() { setCommandTimeout(std::chrono::seconds(20)); }
  ~ScriptedClient() override { stop(); }

  // The status the name is answered with from now on; none: never answered.
  void answer(const std::string& name, std::optional<std::string> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[name] = std::move(status);
  }
  // Requests of the name wait until releaseHeld.
  void hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(name);
  }
  void releaseHeld() {
    std::vector<std::shared_ptr<CommandRequest>> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.clear();
      waiting.swap(waiting_);
    }
    for (const auto& request : waiting) respond(request);
  }

  // Every request sent, in order.
  std::vector<std::shared_ptr<CommandRequest>> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& request : sent()) names.push_back(request->getCommandName());
    return names;
  }
  // The transfer ids the requests of the name were about.
  std::vector<std::string> transfersOf(const std::string& name) const {
    std::vector<std::string> ids;
    for (const auto& request : sent()) {
      Json::Value root;
      if (request->getCommandName() == name && json_forms::read(request->getPayload(), root))
        ids.push_back(root["transferId"].asString());
    }
    return ids;
  }
  // The id of the last transfer created; empty before the first.
  std::string lastCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_ == 0 ? std::string() : "t-" + std::to_string(created_);
  }

 protected:
  void sendRequestMessage(std::shared_ptr<CommandRequest> request) override {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(request);
      held = held_.count(request->getCommandName()) != 0;
      if (held) waiting_.push_back(request);
    }
    if (!held) respond(request);
  }

 private:
  void respond(const std::shared_ptr<CommandRequest>& request) {
    const std::string& name = request->getCommandName();
    std::optional<std::string> status = "ok";
    std::string payload = request->getPayload();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto scripted = statuses_.find(name);
      if (scripted != statuses_.end()) status = scripted->second;
      if (name == "create_transfer" && status == "ok") {
        Json::Value root;
        json_forms::read(payload, root);
        root["transferId"] = "t-" + std::to_string(++created_);
        payload = json_forms::compact(root);
      }
    }
    if (!status) return;
    auto response = std::make_shared<CommandResponse>(request);
    response->setStatus(*status);
    response->setPayload(payload);
    onRecvResponse(response);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> statuses_;
  std::set<std::string> held_;
  std::vector<std::shared_ptr<CommandRequest>> waiting_;
  std::vector<std::shared_ptr<CommandRequest>> sent_;
  int created_ = 0;
};

}  // namespace brevanto::test
