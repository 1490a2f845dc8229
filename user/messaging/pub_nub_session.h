#pragma once
// A messaging session over the outside push service, made from an
// interactive request's payload: the application publishes on one service
// channel and listens on another, both named by the page. The channel
// creator turns the payload's "pubnub" entry into the two channel stacks
// (encryption over splitting over the service channel; the subscribe side
// keeps the application present with heartbeats).

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "requests/messaging/service_host_policy.h"
#include "user/messaging/messaging_session.h"
#include "user/messaging/pub_nub_channel_factory.h"
#include "user/messaging/pub_nub_config.h"
#include "user/messaging/service_config.h"

namespace MessagingService {

class PubNubChannelCreator {
 public:
  explicit PubNubChannelCreator(messaging::service_host_policy hostPolicy = {});
  virtual ~PubNubChannelCreator() = default;

  // Keeps the text's "pubnub" entry (none when it has no such provider).
  virtual void setConfig(const std::string& configText);
  virtual std::shared_ptr<messaging::presence_channel> getPubChannel();
  virtual std::shared_ptr<messaging::presence_channel> getSubChannel();
  // Throws std::logic_error "Cannot create channels for PubNub" without an
  // entry, std::invalid_argument for a host the policy refuses, and the JSON
  // library's conversion errors for settings of the wrong type.
  virtual void createChannels();
  virtual std::shared_ptr<ServiceConfig> getConfig();

  // The settings record filled from the page's provider information.
  std::shared_ptr<messaging::pub_nub_config> makeSettings();
  // The record the channels were made from, and the client ids they use.
  std::shared_ptr<const messaging::pub_nub_config> getSettings() const { return settings; }
  const std::vector<std::string>& getClientIds() const { return clientIds; }
  // The pauses of the channels made afterwards (tests shorten them).
  void setTiming(const messaging::pub_nub_timing& value) { timing = value; }

 protected:
  virtual std::shared_ptr<messaging::presence_channel> createPubChannel(
      const std::shared_ptr<ServiceConfig>& config, const messaging::pub_nub_config& settings);
  virtual std::shared_ptr<messaging::presence_channel> createSubChannel(
      const std::shared_ptr<ServiceConfig>& config, const messaging::pub_nub_config& settings);
  virtual void setupProxy();
  virtual std::string getAppVersion();

 private:
  std::shared_ptr<ServiceConfig> config;
  std::unique_ptr<messaging::pub_nub_channel_factory> factory;
  std::shared_ptr<messaging::presence_channel> pubChannel;
  std::shared_ptr<messaging::presence_channel> subChannel;
  std::shared_ptr<const messaging::pub_nub_config> settings;
  std::vector<std::string> clientIds;
  messaging::service_host_policy hostPolicy;
  messaging::pub_nub_timing timing;
  std::shared_ptr<logger::logger> logger;
};

class PubNubSession : public MessagingSession {
 public:
  explicit PubNubSession(messaging::service_host_policy hostPolicy = {},
                         messaging::pub_nub_timing timing = {});

  bool hasChannels() override;
  // The session-active event (plain), then encryption on; when the page's
  // encryption offer was refused, the refusal instead and nothing more.
  void start() override;
  void onError(const SessionErrorCallback& callback) override;
  // Presence leave and timeout pass only for the page's own client id.
  void setPresenceCallback(const SessionPresenceCallback& callback) override;
  void stop() override;
  void leave() override;
  std::shared_ptr<messaging::presence_channel> getPubChannel() override;
  std::shared_ptr<messaging::presence_channel> getSubChannel() override;

  virtual void init(const std::string& configText);
  // Who the session talks to: service host, keys and channels.
  std::string origin() const;
  // Only a link opens a push-service session.
  std::string linkHost() const override;

 protected:
  virtual void createChannels(const std::string& configText);
  virtual std::shared_ptr<PubNubChannelCreator> makeChannelCreator(const std::string& configText);

 private:
  std::shared_ptr<messaging::presence_channel> pubChannel;
  std::shared_ptr<messaging::presence_channel> subChannel;
  std::shared_ptr<ServiceConfig> config;
  std::shared_ptr<const messaging::pub_nub_config> settings;
  // The client ids of this session's own channels.
  std::vector<std::string> ownClientIds;
  messaging::service_host_policy hostPolicy;
  messaging::pub_nub_timing timing;
};

}  // namespace MessagingService
