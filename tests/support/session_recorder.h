#pragma once
// Session sinks and the client's notification callback together, recording
// what a session hands them: the SinksRecorder's messages and lines, the
// values of the status notifications (types 0, 1 and 2), the statistics
// notifications and copies of the payloads the tests read (bandwidth
// commands, protocol fallbacks and connections, renamed file names). Header only, for the tests
// that link the session library.

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/session/codec/xmlrpc.h"
#include "engine/session/notify.h"
#include "engine/session/session.h"
#include "tests/support/sinks_recorder.h"

namespace brevanto::test {

class SessionRecorder : public SinksRecorder {
 public:
  SessionRecorder() {
    client_.user = this;
    client_.callback = &SessionRecorder::on_notification;
  }
  client_context* client() { return &client_; }

  // Clears the messages, the lines and the notifications.
  void reset() {
    clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::vector<int>& values : states_) values.clear();
    commands_.clear();
    fallbacks_.clear();
    connections_.clear();
    collisions_.clear();
    statistics_.clear();
  }

  // The values posted with a status notification type (0 session, 1 control
  // channel, 2 data channel), in order.
  std::vector<int> states(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return type >= 0 && type < kStatusTypes ? states_[type] : std::vector<int>{};
  }
  // Waits (bounded) until the last value of that type is state.
  bool reached(int type, int state) {
    return wait_until([&] {
      std::vector<int> values = states(type);
      return !values.empty() && values.back() == state;
    });
  }
  std::vector<xmlrpc_command_info> commands() { return copy(commands_); }
  std::vector<notification_protocol_fallback> fallbacks() { return copy(fallbacks_); }
  std::vector<notification_protocol_connection> connections() { return copy(connections_); }
  std::vector<std::string> collisions() { return copy(collisions_); }
  // The statistics records delivered, in order.
  std::vector<session_stats> statistics() { return copy(statistics_); }

 private:
  static constexpr int kStatusTypes = 3;

  template <typename T>
  std::vector<T> copy(const std::vector<T>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    return values;
  }
  template <typename T>
  static void keep(std::vector<T>& values, void* payload) {
    if (payload) values.push_back(*static_cast<T*>(payload));
  }

  static void on_notification(client_context* client, int type, void* payload) {
    auto* self = static_cast<SessionRecorder*>(client->user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (type >= 0 && type < kStatusTypes) self->states_[type].push_back((int)(intptr_t)payload);
    if (type == NOTIFICATION_REMOTE_COMMAND_CLIENT) keep(self->commands_, payload);
    if (type == NOTIFICATION_PROTOCOL_FALLBACK) keep(self->fallbacks_, payload);
    if (type == NOTIFICATION_PROTOCOL_CONNECTION) keep(self->connections_, payload);
    if (type == NOTIFICATION_TRANSFER_STATISTICS) keep(self->statistics_, payload);
    if (type == NOTIFICATION_FILE_NAME_COLLISION && payload)
      self->collisions_.push_back(static_cast<const char*>(payload));
  }

  client_context client_{};
  std::mutex mutex_;
  std::vector<int> states_[kStatusTypes];
  std::vector<xmlrpc_command_info> commands_;
  std::vector<notification_protocol_fallback> fallbacks_;
  std::vector<notification_protocol_connection> connections_;
  std::vector<std::string> collisions_;
  std::vector<session_stats> statistics_;
};

}  // namespace brevanto::test
