/*
 * Sets up and runs one messaging session with the page. init lets a PubNubChannelCreator read the
 * configuration, check the service host and build the publish and subscribe channels, then takes
 * over the results. start announces the session and afterwards turns on encryption, or refuses the
 * session. The callbacks given to the channels hold copies of the session id, so they do not refer
 * back to the session object. init has to come before start and before the callbacks are set.
 */
#include "user/messaging/pub_nub_session.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/module/ioc_container.h"
#include "net/proxy/proxy_service.h"
#include "platform/version_checker_linux.h"
#include "requests/messaging/provider_settings.h"
#include "user/messaging/message_formatter.h"

namespace MessagingService {

PubNubChannelCreator::PubNubChannelCreator(messaging::service_host_policy hostPolicy)
    : hostPolicy(std::move(hostPolicy)), logger(logger::getLogger("PubNubChannelCreator")) {}

void PubNubChannelCreator::setConfig(const std::string& configText) {
  ServiceConfigParser parser;
  parser.parse(configText);
  config = parser.getConfig("pubnub");
}

std::shared_ptr<messaging::presence_channel> PubNubChannelCreator::getPubChannel() {
  return pubChannel;
}
std::shared_ptr<messaging::presence_channel> PubNubChannelCreator::getSubChannel() {
  return subChannel;
}
std::shared_ptr<ServiceConfig> PubNubChannelCreator::getConfig() { return config; }

// Collects what both directions share; channel name and auth token differ and are filled in by
// createPubChannel and createSubChannel.
std::shared_ptr<messaging::pub_nub_config> PubNubChannelCreator::makeSettings() {
  const messaging::push_settings page = messaging::readPushSettings(config->getProviderInfo());
  auto record = std::make_shared<messaging::pub_nub_config>();
  record->pubkey = page.pubkey;
  record->subkey = page.subkey;
  record->usessl = page.usessl;
  record->serviceurl = page.serviceurl;
  record->maxsize = page.maxsize;
  // The page's heartbeat when it is one the service can use.
  record->heartbeat = page.heartbeat != 0 ? page.heartbeat : messaging::kDefaultHeartbeat;
  record->appversion = getAppVersion();
  record->encryptionmode = config->getEncryptionMode();
  record->encryptionkey = config->getSymmetricKey();
  return record;
}

// setConfig must have found a "pubnub" configuration, or this throws. The order matters: the host
// is checked before a channel exists, and the proxy is set before createSubChannel, whose channel
// begins its heartbeat at once.
void PubNubChannelCreator::createChannels() {
  if (!config) throw std::logic_error("Cannot create channels for PubNub");
  if (logger->isEnabled(logger::DEBUG)) logger->debug("Setting up messaging service for PubNub");
  auto record = makeSettings();
  hostPolicy.check(record->serviceurl, record->usessl);
  settings = record;
  factory = std::make_unique<messaging::pub_nub_channel_factory>(timing);
  setupProxy();
  pubChannel = createPubChannel(config, *record);
  subChannel = createSubChannel(config, *record);
}

std::shared_ptr<messaging::presence_channel> PubNubChannelCreator::createPubChannel(
    const std::shared_ptr<ServiceConfig>& config, const messaging::pub_nub_config& settings) {
  // Copying the settings draws a new client id. It is noted in clientIds so that the session can
  // later tell its own presence notices from the page's.
  auto copy = std::make_shared<messaging::pub_nub_config>(settings);
  copy->channel = config->getPubChannel();
  copy->auth = config->getPubToken();
  clientIds.push_back(copy->uuid);
  return factory->makePublishChannel(copy);
}

std::shared_ptr<messaging::presence_channel> PubNubChannelCreator::createSubChannel(
    const std::shared_ptr<ServiceConfig>& config, const messaging::pub_nub_config& settings) {
  auto copy = std::make_shared<messaging::pub_nub_config>(settings);
  copy->channel = config->getSubChannel();
  copy->auth = config->getSubToken();
  clientIds.push_back(copy->uuid);
  return factory->makeSubscribeChannel(copy);
}

void PubNubChannelCreator::setupProxy() {
  std::shared_ptr<Proxy::Proxy> proxy;
  try {
    proxy = ioc::Container::get<ProxyService>()->getProxy();
  } catch (const std::out_of_range&) {
  }
  if (!proxy) {
    if (logger->isEnabled(logger::DEBUG)) logger->debug("No proxy detected");
    return;
  }
  if (logger->isEnabled(logger::DEBUG)) logger->debug("Using proxy: ", proxy->getUrl());
  factory->setProxy(proxy->getUrl());
}

std::string PubNubChannelCreator::getAppVersion() {
  return VersionCheckerLinux().getCurrentVersion();
}

PubNubSession::PubNubSession(messaging::service_host_policy hostPolicy,
                             messaging::pub_nub_timing timing)
    : MessagingSession("PubNubSession"), hostPolicy(std::move(hostPolicy)), timing(timing) {}

bool PubNubSession::hasChannels() {
  if (pubChannel && subChannel) return true;
  if (logger->isEnabled(logger::TRACE)) logger->trace("channels are null");
  return false;
}

// The announcement goes out before the channels are configured to encrypt. When encryption was
// refused it is still sent first, so the page learns the outcome, and then the exception ends the
// start.
void PubNubSession::start() {
  MessageFormatter formatter;
  const SessionMessage first = formatter.formatSessionStart(*config);
  if (logger->isEnabled(logger::DEBUG)) {
    logger->debug("Sending session-active message: ", formatter.toJsonString(first));
  }
  publish(first);
  const std::string refusal = config->getEncryptionError();
  // Plain messages must not flow when the page asked for encryption that
  // cannot be had.
  if (!refusal.empty()) throw messaging::request_refused(refusal);
  Json::Value options(Json::objectValue);
  options["encrypt"] = true;
  getPubChannel()->configure(options);
  getSubChannel()->configure(options);
}

// The session id is added to each error here, since the channels report errors without it. Both
// getters throw when the channels have not been created.
void PubNubSession::onError(const SessionErrorCallback& callback) {
  const std::string sessionId = id;
  auto wrapped = [callback, sessionId](const messaging::messaging_error& e) {
    callback(e, sessionId);
  };
  getSubChannel()->setErrorHandler(wrapped);
  getPubChannel()->setErrorHandler(wrapped);
}

// The first client to join that is not one of the session's own is remembered as the page. If P
// joins and then Q, a leave or timeout of Q is dropped and one of P is passed on; the join of Q is
// passed on as well. Until a join has been seen, a leave from a foreign client goes through.
void PubNubSession::setPresenceCallback(const SessionPresenceCallback& callback) {
  if (!callback) throw std::invalid_argument("empty presence callback");
  const std::string sessionId = id;
  // Copied now, so the ids must already be there: createChannels fills them in together with the
  // session id.
  const std::vector<std::string> own = ownClientIds;
  // Set only on the subscribe channel's delivery thread.
  auto pageClient = std::make_shared<std::string>();
  auto log = logger;
  getSubChannel()->setPresenceCallback([callback, sessionId, own, pageClient,
                                        log](const messaging::presence_event& e) {
    if (!e.uuid.empty() && std::find(own.begin(), own.end(), e.uuid) != own.end()) return;
    if (e.action == "join" && pageClient->empty()) *pageClient = e.uuid;
    if ((e.action == "leave" || e.action == "timeout") && !pageClient->empty() &&
        e.uuid != *pageClient) {
      if (log->isEnabled(logger::DEBUG)) {
        log->debug("Ignoring presence ", e.action, " of another client in session: ", sessionId);
      }
      return;
    }
    callback(e, sessionId);
  });
}

// Handlers are cleared before the channels stop, so failures caused by the shutdown itself are not
// reported as session errors. Missing channels are skipped, which allows a stop after a failed
// init.
void PubNubSession::stop() {
  if (logger->isEnabled(logger::TRACE)) logger->trace("Stopping channels in session: ", id);
  if (subChannel) {
    subChannel->clearErrorHandler();
    subChannel->clearPresenceCallback();
  }
  if (pubChannel) pubChannel->clearErrorHandler();
  if (subChannel) subChannel->stop();
  if (pubChannel) pubChannel->stop();
}

// Stopping first ends the heartbeats, so none follows the leave request and shows the client as
// present again. The error handler stays set, so a failed leave is still reported.
void PubNubSession::leave() {
  if (logger->isEnabled(logger::TRACE)) logger->trace("Leaving subChannel in session: ", id);
  if (!subChannel) return;
  subChannel->clearPresenceCallback();
  subChannel->stop();
  subChannel->leave();
}

std::shared_ptr<messaging::presence_channel> PubNubSession::getPubChannel() {
  if (!pubChannel) throw std::runtime_error("PubChannel is null pointer");
  return pubChannel;
}

std::shared_ptr<messaging::presence_channel> PubNubSession::getSubChannel() {
  if (!subChannel) throw std::runtime_error("SubChannel is null pointer");
  return subChannel;
}

void PubNubSession::init(const std::string& configText) { createChannels(configText); }

// Joins service, subscribe key and both channel names with "|", so two sessions give the same text
// when these four agree. It is empty until init has succeeded.
std::string PubNubSession::origin() const {
  if (!settings || !config) return "";
  return settings->serviceurl + "|" + settings->subkey + "|" + config->getPubChannel() + "|" +
         config->getSubChannel();
}

std::string PubNubSession::linkHost() const { return settings ? settings->serviceurl : ""; }

// The members are assigned after the creator has finished, so a refused host or bad configuration
// throws with the session unchanged. The creator goes away on return; the channels live on through
// the shared pointers taken here.
void PubNubSession::createChannels(const std::string& configText) {
  auto creator = makeChannelCreator(configText);
  creator->createChannels();
  subChannel = creator->getSubChannel();
  pubChannel = creator->getPubChannel();
  config = creator->getConfig();
  settings = creator->getSettings();
  ownClientIds = creator->getClientIds();
  id = config->getSessionId();
  if (logger->isEnabled(logger::TRACE)) logger->trace("Created channels for session: ", id);
}

std::shared_ptr<PubNubChannelCreator> PubNubSession::makeChannelCreator(
    const std::string& configText) {
  auto creator = std::make_shared<PubNubChannelCreator>(hostPolicy);
  // The creator hands the timing to its factory, so it has to be set before createChannels runs.
  creator->setTiming(timing);
  creator->setConfig(configText);
  return creator;
}

}  // namespace MessagingService
