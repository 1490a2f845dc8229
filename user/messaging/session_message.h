#pragma once
// A page message together with the id of the messaging session it came from
// or goes to. Neither the session id nor how the session was opened travels
// in the envelope: the JSON forms are the plain message's.

#include <cstdint>
#include <string>
#include <utility>

#include "user/messaging/message.h"

namespace MessagingService {

class SessionMessage : public messaging::message {
 public:
  SessionMessage() = default;
  SessionMessage(const messaging::message& m, std::string sessionId, std::string linkHost = {},
                 std::uint64_t connection = 0, std::string pageOrigin = {})
      : messaging::message(m),
        sessionId(std::move(sessionId)),
        linkHost(std::move(linkHost)),
        connection(connection),
        pageOrigin(std::move(pageOrigin)) {}

  std::string sessionId;
  // Set on what arrives through a push-service session, which only a link
  // opens (and any web site can make a link): the service's host. Empty for
  // a page's own verified connection.
  std::string linkHost;
  // The connection it came on (the session that delivered it, made for one
  // browser connection or one push session): no other of this run has the
  // same number, and unlike the session id no page chooses it. 0: not known.
  std::uint64_t connection = 0;
  // Set on what arrives through a page's own verified connection: the
  // "Origin" its upgrade was allowed with, in lower case. Empty for a link's
  // session and where not known.
  std::string pageOrigin;
};

// The page a request came from, for what is kept per page: its connection,
// which no page chooses; the session id only where the connection is not
// known.
inline std::string pageKey(const SessionMessage& m) {
  return m.connection != 0 ? "#" + std::to_string(m.connection) : m.sessionId;
}

}  // namespace MessagingService
