/*
 * Sends envelopes with a GET each and receives them through a long-poll loop on its own thread.
 * publish works on the caller's thread; listen starts run, which polls from the stored time token,
 * gives the body to processResponse and keeps the token that comes back. Both directions send
 * through a request_slot, so another thread can cancel a request under way, and both pause between
 * failures on the same stop token. stop is final: neither that token nor the cancelled poll slot
 * can be reset, so a stopped channel does not listen again.
 */
#include "user/messaging/pub_nub_channel.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "net/rest/retry/retry_policy.h"
#include "net/rest/url.h"
#include "user/messaging/pub_nub_response_parser.h"
#include "user/messaging/pub_nub_uri.h"

namespace messaging {

// The predicate is tested before and after sleeping, so an earlier stop returns at once and a
// spurious wake-up does not end the wait. It yields true when stopped, hence the negation.
bool stop_token::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex);
  return !cv.wait_for(lock, duration, [this] { return stopped_; });
}

void stop_token::stop() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // the flag and falling asleep.
    std::lock_guard<std::mutex> lock(mutex);
    stopped_ = true;
  }
  cv.notify_all();
}

bool stop_token::stopped() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stopped_;
}

// With a first pause of 1000 ms and a cap of 30000 ms the pauses before jitter are 1000, 2000,
// 4000, 8000, 16000 and then 30000, since 32000 is cut to the cap. Jitter then takes 0 to 7500 ms
// off the last of these.
std::chrono::milliseconds backoff::next() {
  thread_local std::mt19937 random{std::random_device{}()};
  auto pause = first;
  // Doubling ends once the cap is reached, so a long run of failures cannot overflow the pause.
  for (std::uint32_t i = 0; i < failures && pause < cap; ++i) pause *= 2;
  pause = std::min(pause, cap);
  if (failures < 64) ++failures;
  // Up to a quarter off, so clients that failed together do not return together.
  const auto quarter = pause.count() / 4;
  if (quarter > 0)
    pause -=
        std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, quarter)(random));
  return pause;
}

std::shared_ptr<rest::http_response> request_slot::send(rest::http_client& client,
                                                        const std::string& origin,
                                                        const std::string& target,
                                                        std::uint32_t timeoutSeconds) {
  std::shared_ptr<rest::http_request> current;
  {
    // The lock covers choosing and preparing the request but not the send itself; otherwise cancel
    // would have to wait for the very request it is meant to interrupt.
    std::lock_guard<std::mutex> lock(mutex);
    if (cancelled) return nullptr;
    if (!request) {
      request = client.get(rest::url(origin));
      // Pauses between attempts are the channel's, where stop can end them.
      request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
      request->set_keep_alive(true);
    }
    request->set_timeout(timeoutSeconds);
    request->set_request_line(target);
    // This local reference keeps the request alive during the send even if drop clears the slot
    // meanwhile.
    current = request;
  }
  auto response = current->send();
  std::lock_guard<std::mutex> lock(mutex);
  // An answer that arrives after a cancel is discarded, so callers can read an empty result as
  // "stop working", not as a network failure.
  if (cancelled) return nullptr;
  return response;
}

void request_slot::drop() {
  std::lock_guard<std::mutex> lock(mutex);
  request.reset();
}

void request_slot::cancel() {
  std::lock_guard<std::mutex> lock(mutex);
  cancelled = true;
  if (request) request->cancel();
}

pub_nub_channel::pub_nub_channel(std::shared_ptr<const pub_nub_config> config,
                                 std::shared_ptr<rest::http_client> httpClient,
                                 const std::string& loggerName, pub_nub_timing timing)
    : config(std::move(config)), httpClient(std::move(httpClient)), timing(timing) {
  logger_ = logger::getLogger(loggerName);
}

// In a destructor this call reaches this class's own stop, not an override, so a derived class
// with a thread has to stop it in its own destructor. The publish slot is cancelled here and not
// in stop, which leaves a publish after stop one attempt.
pub_nub_channel::~pub_nub_channel() {
  try {
    stop();
  } catch (...) {
  }
  publishSlot.cancel();
}

std::string pub_nub_channel::origin() const { return pub_nub_uri(config).originUrl(); }

std::string pub_nub_channel::targetOf(const std::string& uri) const {
  const std::string prefix = origin();
  return uri.compare(0, prefix.size(), prefix) == 0 ? uri.substr(prefix.size()) : uri;
}

// A heartbeat of 300 gives 60 seconds, one of 10 gives 10 and one of 2 gives 5.
std::uint32_t pub_nub_channel::shortTimeout() const {
  // The page's heartbeat bounds the wait, but never beyond a minute.
  return std::clamp<std::uint32_t>(config->heartbeat, 5, 60);
}

// The target is built once, so each attempt sends the same envelope. No answer, a 5xx status or
// 429 is tried again; another failure, such as 403, is reported at once. With three attempts there
// are at most two pauses, and the error handler hears of the last failure alone.
void pub_nub_channel::publish(const message& m) {
  const std::string target = targetOf(pub_nub_publish_uri(config).str(serializeMessage(m)));
  backoff pauses(timing.firstPause, timing.maxPause);
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::shared_ptr<rest::http_response> response;
    {
      // One publish at a time uses the slot. Because the lock is released between attempts, a
      // later publish can overtake one that is waiting to retry.
      std::lock_guard<std::mutex> lock(publishMutex);
      response = publishSlot.send(*httpClient, origin(), target, shortTimeout());
      if (!response) return;  // the channel is going away
      if (response->status_code() == 200) return;
      publishSlot.drop();
    }
    // The lock is free during the pause: other publishes are not held up.
    const bool again = attempt < timing.publishAttempts &&
                       (response->status_code() == 4294967295u || response->status_code() >= 500 ||
                        response->status_code() == 429);
    if (!again || stopping.stopped()) {
      checkResponse(response);
      return;
    }
    if (!stopping.wait_for(pauses.next())) {
      checkResponse(response);
      return;
    }
  }
}

void pub_nub_channel::listen() {
  // The lock keeps stop from looking at the thread object while it is being assigned. The flag is
  // not cleared again, so a second call does nothing.
  std::lock_guard<std::mutex> lock(threadMutex);
  if (listening.exchange(true)) return;
  listenerThread = std::thread([this] { run(); });
}

void pub_nub_channel::stop() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("stopping listening on channel: ", config->channel);
  // Both waits of the loop must be ended before the join: the token ends a pause, the cancel ends
  // a poll. Without them the join could last as long as a whole poll.
  stopping.stop();
  pollSlot.cancel();
  {
    // A session may be stopped from its worker while it leaves on quit.
    std::lock_guard<std::mutex> lock(threadMutex);
    // A thread cannot join itself. If stop runs on the listener thread, the loop ends after
    // returning here, and a later stop from another thread does the join.
    if (listenerThread.joinable() && listenerThread.get_id() != std::this_thread::get_id())
      listenerThread.join();
  }
  abstract_channel::stop();
}

std::string pub_nub_channel::currentTimeToken() const {
  std::lock_guard<std::mutex> lock(tokenMutex);
  return timeToken;
}

// Polls again at once after a readable answer; the pause is for failures. An empty response means
// the slot was cancelled and ends the loop. A 200 whose token cannot be read leaves the stored
// token unchanged, so the next poll asks from the same point.
void pub_nub_channel::run() {
  backoff pauses(timing.firstPause, timing.maxPause);
  try {
    while (!stopping.stopped()) {
      const std::string target = targetOf(pub_nub_subscribe_uri(config, currentTimeToken()).str());
      auto response = pollSlot.send(*httpClient, origin(), target, timing.pollTimeoutSeconds);
      if (!response || stopping.stopped()) break;
      if (response->status_code() == 200) {
        const std::string next = processResponse(response->body());
        if (!next.empty()) {
          std::lock_guard<std::mutex> lock(tokenMutex);
          timeToken = next;
          pauses.reset();
          continue;
        }
      } else {
        checkResponse(response);
        pollSlot.drop();
      }
      // From the last good time token, after a pause: nothing published
      // meanwhile is skipped, and a failing service is not hammered.
      if (!stopping.wait_for(pauses.next())) break;
    }
  } catch (const std::exception& e) {
    // An exception that left the thread function would end the whole program, so it is logged and
    // the loop finishes.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("subscribe loop ended: ", e.what());
  } catch (...) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("subscribe loop ended");
  }
}

// Messages and token are read separately. A batch that does not parse is reported and none of it
// delivered, yet its token is still returned, so the same bad batch is not fetched again and
// again.
std::string pub_nub_channel::processResponse(const std::string& body) {
  pub_nub_response_parser parser(config->channel + kPresenceSuffix);
  try {
    auto response = parser.parseMessages(body);
    for (auto& m : response.messages) {
      // Types are compared in lower case, so "Request" is delivered too; envelopes of other types
      // are passed over.
      std::transform(m.type.begin(), m.type.end(), m.type.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (m.type == kRequest) deliverMessage(m.context, m);
    }
    for (const auto& event : response.presenceEvents) deliverPresence(event);
  } catch (const std::exception& e) {
    reportError({format, std::string("Unexpected error parsing messages: ") + e.what()});
  }
  try {
    return parser.parseTimeToken(body);
  } catch (const std::exception& e) {
    reportError(
        {format,
         std::string("PubNub format error - PubNub returned an invalid JSON format") + e.what()});
    return "";
  }
}

namespace {
// A body that cannot be read must not hide the error being reported, so it counts as empty text.
std::string bodyOf(const std::shared_ptr<rest::http_response>& response) {
  try {
    return response->body();
  } catch (const std::exception&) {
    return "";
  }
}
}  // namespace

messaging_error pub_nub_channel::makeError(const std::shared_ptr<rest::http_response>& response) {
  // The status 4294967295 is treated like a missing response: no HTTP answer came, so there is no
  // body to quote.
  if (!response || response->status_code() == 4294967295u) {
    return {connection, "Error connecting to messaging service, check network connection"};
  }
  if (response->status_code() == 403) {
    return {authorization, "Authorization error, check auth token" + bodyOf(response)};
  }
  return {service, "Unexpected messaging service error: " + bodyOf(response)};
}

bool pub_nub_channel::checkResponse(const std::shared_ptr<rest::http_response>& response) {
  if (response && response->status_code() == 200) return true;
  reportError(makeError(response));
  return false;
}

}  // namespace messaging
