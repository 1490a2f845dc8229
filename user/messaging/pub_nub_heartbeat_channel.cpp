/*
 * Adds a second thread to the service channel, which sends a heartbeat after each interval until
 * stopped, and a separate leave request. Heartbeats use a slot and stop token of their own, so
 * they do not wait for the long poll. stop ends the heartbeat first and then the subscribe loop;
 * leave still works afterwards.
 */
#include "user/messaging/pub_nub_heartbeat_channel.h"

#include <cstdint>

#include "user/messaging/pub_nub_uri.h"

namespace messaging {

pub_nub_heartbeat_channel::pub_nub_heartbeat_channel(std::shared_ptr<const pub_nub_config> config,
                                                     std::shared_ptr<rest::http_client> httpClient,
                                                     pub_nub_timing timing)
    : pub_nub_channel(std::move(config), std::move(httpClient), "pub_nub_heartbeat_channel",
                      timing),
      heartbeatInterval(intervalFor(this->config->heartbeat)) {}

// The heartbeat thread uses members of this class, which are gone by the time the base destructor
// runs, so it must be joined here.
pub_nub_heartbeat_channel::~pub_nub_heartbeat_channel() {
  try {
    stop();
  } catch (...) {
  }
}

// A heartbeat of 300 gives 150 - 1 = 149 seconds, 10 gives 4 and 6 gives 2; 5 or less gives 1.
// Beating at under half the time leaves room for one lost beat.
std::chrono::seconds pub_nub_heartbeat_channel::intervalFor(std::uint32_t heartbeat) {
  const std::uint32_t half = heartbeat >> 1;
  return std::chrono::seconds(static_cast<std::int32_t>(half) >= 3 ? half - 1 : 1);
}

void pub_nub_heartbeat_channel::startHeartbeat() {
  std::lock_guard<std::mutex> lock(heartbeatThreadMutex);
  if (heartbeatRunning.exchange(true)) return;
  heartbeatThread = std::thread([this] {
    try {
      while (heartbeatStop.wait_for(heartbeatInterval)) beat();
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("heartbeat ended: ", e.what());
    } catch (...) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("heartbeat ended");
    }
  });
}

void pub_nub_heartbeat_channel::beat() {
  const std::string target = targetOf(pub_nub_heartbeat_uri(config).str());
  auto response = heartbeatSlot.send(*httpClient, origin(), target, shortTimeout());
  if (!response) return;
  // A failed beat is reported but not retried; the next interval sends a new one on a new request.
  if (!checkResponse(response)) heartbeatSlot.drop();
}

void pub_nub_heartbeat_channel::stop() {
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("stopping heartbeat on channel: ", config->channel, kPresenceSuffix);
  }
  heartbeatStop.stop();
  heartbeatSlot.cancel();
  {
    std::lock_guard<std::mutex> lock(heartbeatThreadMutex);
    if (heartbeatThread.joinable() && heartbeatThread.get_id() != std::this_thread::get_id())
      heartbeatThread.join();
  }
  pub_nub_channel::stop();
}

// Uses a request slot of its own because stop has cancelled the others for good. The call blocks
// until the answer or the short time limit.
void pub_nub_heartbeat_channel::leave() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("leaving channel : ", config->channel);
  request_slot once;
  const std::string target = targetOf(pub_nub_leave_uri(config).str());
  checkResponse(once.send(*httpClient, origin(), target, shortTimeout()));
}

}  // namespace messaging
