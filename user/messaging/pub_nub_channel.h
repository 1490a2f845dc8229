#pragma once
// The channel over the outside push service's REST interface. Publishing is
// one GET per envelope; receiving is a long-poll subscribe loop driven by the
// service's time tokens on a listener thread of its own. "request" envelopes
// reach the subscribers of their context, presence notices the presence
// callback; failures reach the error callback with their kind.
//
// A failing service is asked again after a growing pause (with jitter,
// capped), from the last time token it answered, so messages published
// meanwhile are still received. stop() cancels a poll in progress and any
// pause at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/rest/http_client.h"
#include "net/rest/http_response.h"
#include "user/messaging/abstract_channel.h"
#include "user/messaging/pub_nub_config.h"

namespace messaging {

// A wait that stop() ends at once, for good.
class stop_token {
 public:
  // False when stopped before or during the wait.
  bool wait_for(std::chrono::milliseconds duration);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopped_ = false;
};

// The pauses after consecutive failures: from `first`, doubling, at most
// `cap`, each with up to a quarter taken off at random.
class backoff {
 public:
  backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first(first), cap(cap) {}
  std::chrono::milliseconds next();
  void reset() { failures = 0; }

 private:
  std::chrono::milliseconds first;
  std::chrono::milliseconds cap;
  std::uint32_t failures = 0;
};

// The settings of the pauses, shared by the channels of a factory.
struct pub_nub_timing {
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds maxPause{30000};
  // Attempts of one publish before it is reported lost.
  std::uint32_t publishAttempts = 3;
  // How long a long poll may go unanswered before it counts as failed.
  std::uint32_t pollTimeoutSeconds = 330;
};

// The request of one loop (poll, heartbeat, publish), kept for its
// connection and cancellable from another thread; once cancelled it sends
// nothing more.
class request_slot {
 public:
  // Sends a GET of `target` (origin-form) on the kept request, or on a new
  // one for `origin`; empty when cancelled before or during the send.
  std::shared_ptr<rest::http_response> send(rest::http_client& client, const std::string& origin,
                                            const std::string& target,
                                            std::uint32_t timeoutSeconds);
  // The next send takes a new request (after a failure).
  void drop();
  void cancel();

 private:
  std::mutex mutex;
  std::shared_ptr<rest::http_request> request;
  bool cancelled = false;
};

class pub_nub_channel : public abstract_channel {
 public:
  pub_nub_channel(std::shared_ptr<const pub_nub_config> config,
                  std::shared_ptr<rest::http_client> httpClient,
                  const std::string& loggerName = "pub_nub_channel", pub_nub_timing timing = {});
  ~pub_nub_channel() override;

  // Returns when the envelope went out or its failure was reported; a
  // failure that may pass is tried again after a pause.
  void publish(const message& m) override;
  // Starts the subscribe loop, once per channel.
  void listen() override;
  // Ends the subscribe loop (a poll in progress is cancelled) and waits for
  // its thread; delivery ends too.
  void stop() override;

  const pub_nub_config& getConfig() const { return *config; }
  // The time token the next poll starts from.
  std::string currentTimeToken() const;

  // The error a response stands for (an empty one: no answer at all).
  static messaging_error makeError(const std::shared_ptr<rest::http_response>& response);

 protected:
  // Reports anything but status 200; true for 200.
  virtual bool checkResponse(const std::shared_ptr<rest::http_response>& response);
  // The path and query of a whole request text.
  std::string targetOf(const std::string& uri) const;
  std::string origin() const;
  // Seconds a publish, heartbeat or leave may take.
  std::uint32_t shortTimeout() const;

  std::shared_ptr<const pub_nub_config> config;
  std::shared_ptr<rest::http_client> httpClient;
  pub_nub_timing timing;

 private:
  void run();
  // The next time token; empty when the answer could not be read.
  std::string processResponse(const std::string& body);

  stop_token stopping;
  std::mutex publishMutex;
  request_slot publishSlot;
  request_slot pollSlot;
  mutable std::mutex tokenMutex;
  std::string timeToken = "0";
  std::atomic<bool> listening{false};
  std::mutex threadMutex;
  std::thread listenerThread;
};

}  // namespace messaging
