/*
 * Delivers one request over a short-lived websocket connection and tells how that ended. run opens
 * the connector, then sendMessage sends the command in rounds and waits on timer_. onMessage takes
 * the incoming texts, records the answer in ack_ and cancels the timer to end the wait early;
 * mutex_ guards ack_ between the two. If no connection came about, the holders of the port are
 * looked up to log a likely cause.
 */
#include "launcher/app/protocol_handler_launcher.h"
#include "foundation/format/json_forms.h"
#include "framework/link/agent_command.h"

#include <json/json.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/socket_owners.h"

namespace {

// Why no connection came about, from who holds the port and how the last
// attempt ended, so that the log says what to mend.
std::string noConnectionCause(std::uint16_t port, const std::string& failure) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string ended = failure.empty() ? "" : " (" + failure + ")";
  const std::vector<platform::PortHolder> holders = platform::LinuxSocketOwners().portHolders(port);
  const bool listening = std::any_of(holders.begin(), holders.end(),
                                     [](const platform::PortHolder& h) { return h.listening; });
  // Asked first: with no holder at all, the test by user below would also fail and wrongly blame
  // another user's program.
  if (!listening) {
    return "nothing listens at " + where + ", the link port of the configuration" +
           " (BrevantoClient is not running, or has not started listening)" + ended;
  }
  const uid_t user = ::geteuid();
  const bool ours = std::any_of(holders.begin(), holders.end(),
                                [user](const platform::PortHolder& h) { return h.uid == user; });
  if (!ours) return "the link port " + where + " is held by another user's program" + ended;
  return "the program listening at " + where +
         " does not take this BrevantoClient's link (another program of this user, or a "
         "BrevantoClient of another home)" +
         ended;
}

}  // namespace

ProtocolHandlerLauncher::ProtocolHandlerLauncher()
    : logger_(logger::getLogger("ProtocolHandlerLauncher")) {}

void ProtocolHandlerLauncher::setAckTimeout(std::uint32_t milliseconds) {
  ackTimeout_ = milliseconds;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("ack timeout is set to : ", milliseconds);
}

Json::Value ProtocolHandlerLauncher::makeInteractiveRequest(const std::string& request) {
  Json::Value command(Json::objectValue);
  command["type"] = "cmd";
  command["cmd"] = link_words::kInteractiveRequest;
  command["params"] = request;
  return command;
}

ProtocolHandlerLauncher::Outcome ProtocolHandlerLauncher::run(std::function<std::uint16_t()> port,
                                                              const std::string& request,
                                                              const std::string& analyticsUrl,
                                                              const fileops::FilePath& ignored) {
  // Stands unless sendMessage returns, so a failed connection and an exception on the way are both
  // reported as NoConnection.
  Outcome outcome = Outcome::NoConnection;
  try {
    connector_ = std::make_shared<WSLauncherConnector>(ignored);
    // Set before the start, so that no early message finds the handler missing.
    connector_->setMessageHandler([this](const std::string& text) { onMessage(text); });
    connector_->setAttempts(attempts_);
    connector_->init(port, analyticsUrl);
    connector_->start();
    if (connector_->run()) outcome = sendMessage(makeInteractiveRequest(request));
    connector_->stop();
    connector_->join();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("error when running websocket ", e.what());
  }
  // An exception skips the stop and join above, so they are made up for here; after a normal run
  // this is a second call. The pointer is empty if making the first connector threw.
  if (connector_) {
    connector_->stop();
    connector_->join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared after the join, so a later run on this object does not take the old answer for its
    // own.
    ack_ = kNone;
  }
  if (logger_->isEnabled(logger::ERROR)) {
    switch (outcome) {
      case Outcome::Delivered: break;
      case Outcome::NoConnection:
        // The port is asked for again here, so the cause describes the port as configured now; an
        // empty function is not called and counts as port 0.
        logger_->error(
            "The browser's request was not delivered: no connection to BrevantoClient: ",
            noConnectionCause(port ? port() : 0, connector_ ? connector_->lastFailure() : ""));
        break;
      case Outcome::Refused:
        logger_->error(
            "The browser's request was not delivered: BrevantoClient refused it until the time-out");
        break;
      case Outcome::NoAnswer:
        logger_->error(
            "The browser's request was not delivered: BrevantoClient did not answer in time");
        break;
    }
  }
  return outcome;
}

ProtocolHandlerLauncher::Outcome ProtocolHandlerLauncher::sendMessage(const Json::Value& command) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const std::chrono::milliseconds timeout(ackTimeout_);
  Outcome outcome = Outcome::NoAnswer;
  // A time-out of 0 skips the loop: nothing is sent and the outcome is NoAnswer.
  while (timeout.count() != 0) {
    connector_->sendJson(command);
    timer_.run(timeout);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ack_ == kSuccess) {
        if (logger_->isEnabled(logger::DEBUG))
          logger_->debug("received success ack. Exiting sendMessage loop");
        return Outcome::Delivered;
      }
      // Kept through later rounds: one refusal followed by silence still ends as Refused, not
      // NoAnswer.
      if (ack_ == kFailure) outcome = Outcome::Refused;
    }
    // Slept without the lock, so onMessage can record an answer meanwhile.
    std::this_thread::sleep_for(resendPause_);
    {
      // A success that came during the pause stands: the request has been
      // delivered, and sending it again would deliver it twice.
      std::lock_guard<std::mutex> lock(mutex_);
      if (ack_ == kSuccess) {
        if (logger_->isEnabled(logger::DEBUG))
          logger_->debug("received success ack. Exiting sendMessage loop");
        return Outcome::Delivered;
      }
      // Forgets this round's refusal, and one that came during the pause, so the next round waits
      // for its own answer.
      ack_ = kNone;
    }
    // The clock is read only between rounds. With the default 15000 ms, a refusal after 100 ms is
    // followed by a resend at about 300 ms, and the loop ends after the first round that finishes
    // at 15 s or later.
    if (Clock::now() - started >= timeout) break;
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("exited sendMessage loop");
  return outcome;
}

void ProtocolHandlerLauncher::onMessage(const std::string& text) {
  Json::Value message;
  std::string type;
  // The object test must precede the lookup, since JsonCpp throws on a member access to an array
  // or a plain value. Text that fails these tests leaves `type` empty and is at most logged.
  if (json_forms::parse(text, message) && message.isObject() && message["type"].isString()) {
    type = message["type"].asString();
  }
  if (type == link_words::kInteractiveRequestOk) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Received ", type, " acknowledgement from BrevantoClient");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ack_ = kSuccess;
    }
    // Cancelled only after ack_ is set and the lock released, so the woken sendMessage finds the
    // answer and can take the mutex.
    timer_.cancel();
  } else if (type == link_words::kInteractiveRequestFailed) {
    if (logger_->isEnabled(logger::DEBUG)) {
      // The payload may be of any JSON type; asString would throw on an object or array, hence the
      // styled form for whatever is not a string.
      const Json::Value& payload = message["payload"];
      logger_->debug("Received ", type, " acknowledgement from BrevantoClient: ",
                     payload.isString() ? payload.asString() : payload.toStyledString());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Never over a success: that one is final.
      if (ack_ != kSuccess) ack_ = kFailure;
    }
    timer_.cancel();
  } else if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Received unknown message with payload: ", message.toStyledString());
  }
}
