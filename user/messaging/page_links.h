#pragma once
// The two ways a page reaches the message provider, as the provider sees
// them: the local link's interactive requests (a page launched through the
// product's URL scheme) and the browser listener's verified connections. The
// modules that own them register under these interfaces as well, so that the
// provider can find them at the moment of use without depending on them.

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "user/messaging/page_connection.h"

// Registered by the local-link module ("25IInteractiveRequestSource").
class IInteractiveRequestSource {
 public:
  using InteractiveRequestHandler = std::function<void(const std::string&)>;

  virtual ~IInteractiveRequestSource() = default;
  // Called with the payload of every interactive request; replaces an
  // earlier handler.
  virtual void setInteractiveRequestHandler(InteractiveRequestHandler handler) = 0;
  // Once this returns, the removed handler is not called any more.
  virtual void removeInteractiveRequestHandler() = 0;
};

// Registered by the browser listener ("16IBrowserEndpoint").
class IBrowserEndpoint {
 public:
  using ConnectionHandler =
      std::function<void(const std::shared_ptr<MessagingService::PageConnection>&)>;

  virtual ~IBrowserEndpoint() = default;
  // Called once with every connection that completed the page's handshake.
  virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;
  virtual void clearNewConnectionHandler() = 0;
  // The host the page names for the listener ("serviceurl"): a loopback
  // name only, which changes nothing of where it listens.
  virtual void updateServiceUrl(const std::string& serviceUrl) = 0;
  // The port range {"range", "ports"} a link's request carries. Taken only
  // while the configuration names no range of its own, and only a small
  // one of unprivileged ports, without the product's own link port and
  // with a port no other program holds: a link from any web site cannot move a
  // listener that is configured, nor leave the page without one. True when
  // taken; a refusal keeps the listener where it was and names its cause
  // in the log.
  virtual bool offerPortRange(const Json::Value& setting) = 0;
};
