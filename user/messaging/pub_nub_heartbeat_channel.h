#pragma once
// The subscribe side of a push-service session: a push-service channel that
// also keeps the application present on its service channel, with a
// heartbeat at a fixed interval from its start, and announces its leave on
// request.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "user/messaging/pub_nub_channel.h"

namespace messaging {

class pub_nub_heartbeat_channel : public pub_nub_channel {
 public:
  pub_nub_heartbeat_channel(std::shared_ptr<const pub_nub_config> config,
                            std::shared_ptr<rest::http_client> httpClient,
                            pub_nub_timing timing = {});
  ~pub_nub_heartbeat_channel() override;

  // Heartbeats from one interval after this call; once per channel.
  virtual void startHeartbeat();
  // Ends the heartbeats; the subscribe loop goes on until destruction.
  void stop() override;
  // One leave request for the service channel.
  void leave() override;

  // Half the heartbeat value less one second, at least one second.
  static std::chrono::seconds intervalFor(std::uint32_t heartbeat);
  std::chrono::seconds interval() const { return heartbeatInterval; }

 private:
  void beat();

  std::chrono::seconds heartbeatInterval;
  std::atomic<bool> heartbeatRunning{false};
  stop_token heartbeatStop;
  request_slot heartbeatSlot;
  std::mutex heartbeatThreadMutex;
  std::thread heartbeatThread;
};

}  // namespace messaging
