#pragma once
// Builds the two channel stacks of one push-service session over one shared
// HTTP client: encryption over splitting over the service channel (the
// subscribe side with its heartbeat already running).

#include <memory>
#include <string>

#include "net/rest/http_client.h"
#include "user/messaging/channel.h"
#include "user/messaging/pub_nub_channel.h"
#include "user/messaging/pub_nub_config.h"

namespace messaging {

class channel_factory {
 public:
  virtual ~channel_factory() = default;
  virtual std::shared_ptr<presence_channel> createChannel(
      std::shared_ptr<const pub_nub_config> config) = 0;
  virtual std::shared_ptr<presence_channel> createHeartbeatChannel(
      std::shared_ptr<const pub_nub_config> config) = 0;
};

class pub_nub_channel_factory : public channel_factory {
 public:
  // A client of its own, long polls allowed 330 s.
  explicit pub_nub_channel_factory(pub_nub_timing timing = {});

  // Empty: service channels come from the two operations below.
  std::shared_ptr<presence_channel> createChannel(
      std::shared_ptr<const pub_nub_config> config) override;
  // Undecorated, heartbeat running.
  std::shared_ptr<presence_channel> createHeartbeatChannel(
      std::shared_ptr<const pub_nub_config> config) override;
  std::shared_ptr<presence_channel> makePublishChannel(
      std::shared_ptr<const pub_nub_config> config);
  std::shared_ptr<presence_channel> makeSubscribeChannel(
      std::shared_ptr<const pub_nub_config> config);
  // Every later request goes through that proxy; a text without "://"
  // throws std::invalid_argument.
  void setProxy(const std::string& proxyUrl);

 private:
  std::shared_ptr<rest::http_client> httpClient;
  pub_nub_timing timing;
};

}  // namespace messaging
