#pragma once
// Reads one answer of the push service's subscribe: [messages, time token,
// "channel,channel,..."]. The third element names, element by element, the
// service channel each message came from: those of the presence channel are
// presence notices, the others envelopes.

#include <stdexcept>
#include <string>
#include <vector>

#include "user/messaging/channel.h"
#include "user/messaging/message.h"

namespace messaging {

struct pub_nub_subscribe_response {
  std::vector<message> messages;
  std::vector<presence_event> presenceEvents;
};

class pub_nub_response_parser {
 public:
  explicit pub_nub_response_parser(std::string presenceChannel)
      : presenceChannel(std::move(presenceChannel)) {}

  // Throws std::runtime_error for text that is no JSON or an element that is
  // no envelope.
  pub_nub_subscribe_response parseMessages(const std::string& body) const;
  // Throws std::runtime_error for text that is no JSON or an array without a
  // second element; empty for any other root.
  std::string parseTimeToken(const std::string& body) const;

 private:
  std::string presenceChannel;
};

}  // namespace messaging
