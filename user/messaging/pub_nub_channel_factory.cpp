/*
 * Assembles the channels of a session around one shared HTTP client, so a proxy set here applies
 * to both directions. Each service channel is wrapped first in splitting and then in encryption.
 * Building the subscribe side also starts its heartbeat thread, so the proxy has to be set before
 * that.
 */
#include "user/messaging/pub_nub_channel_factory.h"

#include "net/rest/http_proxy.h"
#include "net/rest/url.h"
#include "user/messaging/encrypt_message_channel.h"
#include "user/messaging/pub_nub_heartbeat_channel.h"
#include "user/messaging/split_message_channel.h"

namespace messaging {

pub_nub_channel_factory::pub_nub_channel_factory(pub_nub_timing timing)
    : httpClient(std::make_shared<rest::http_client>()), timing(timing) {
  // This is the client's general limit; request_slot sets a limit of its own on each request
  // before sending it.
  httpClient->set_timeout(330);
}

std::shared_ptr<presence_channel> pub_nub_channel_factory::createChannel(
    std::shared_ptr<const pub_nub_config>) {
  return nullptr;
}

std::shared_ptr<presence_channel> pub_nub_channel_factory::createHeartbeatChannel(
    std::shared_ptr<const pub_nub_config> config) {
  auto channel = std::make_shared<pub_nub_heartbeat_channel>(config, httpClient, timing);
  channel->startHeartbeat();
  return channel;
}

namespace {
// An outgoing message meets the outermost channel first: it is encrypted, then split, so the size
// limit applies to the encrypted text. The order here must match the one the other end undoes.
std::shared_ptr<presence_channel> decorate(std::shared_ptr<presence_channel> inner,
                                           const pub_nub_config& config) {
  auto split = std::make_shared<split_message_channel>(std::move(inner), config.maxsize);
  return std::make_shared<encrypt_message_channel>(split, config.encryptionmode,
                                                   config.encryptionkey);
}
}  // namespace

std::shared_ptr<presence_channel> pub_nub_channel_factory::makePublishChannel(
    std::shared_ptr<const pub_nub_config> config) {
  return decorate(std::make_shared<pub_nub_channel>(config, httpClient, "pub_nub_channel", timing),
                  *config);
}

std::shared_ptr<presence_channel> pub_nub_channel_factory::makeSubscribeChannel(
    std::shared_ptr<const pub_nub_config> config) {
  return decorate(createHeartbeatChannel(config), *config);
}

void pub_nub_channel_factory::setProxy(const std::string& proxyUrl) {
  httpClient->set_proxy(std::make_shared<rest::http_proxy>(rest::url(proxyUrl)));
}

}  // namespace messaging
