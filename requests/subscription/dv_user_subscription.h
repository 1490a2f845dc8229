#pragma once
// The user side of an auto-delivery subscription: its id, the session token
// kept for it and the user's address, with its portal side. Every part of
// auto-delivery and the portal REST calls hold one through a shared pointer.
//
// On the command bus a subscription travels as the text parameters of a
// message. The token does not: it stays with its holders and out of the bus,
// where every subscriber (and every log line of one) would see it.
//
// Copies share the portal side and the logger with their original; reading
// the portal's answer into a copy replaces its portal side, never changes it.

#include <json/value.h>

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "requests/subscription/dv_portal_subscription.h"

class DVUserSubscription {
 public:
  DVUserSubscription();
  // Reads the parameters without checking them; a "token" parameter is
  // still taken. A "transferFrequency" that is not a number keeps the
  // interval (a WARN line); a negative one takes the floor.
  void fromCommand(const UserCommandMessage& command);
  explicit DVUserSubscription(const UserCommandMessage& command);
  virtual ~DVUserSubscription() = default;
  DVUserSubscription(const DVUserSubscription&) = default;
  DVUserSubscription& operator=(const DVUserSubscription&) = default;

  void setToken(const std::string& token) { token_ = token; }
  void setAutoDeliveryId(const std::string& id) { autoDeliveryId_ = id; }
  void setEmailAddress(const std::string& address) { emailAddress_ = address; }
  // A new message of that type with the subscription's parameters, all but
  // the token.
  UserCommandMessage toCommandMessage(UserCommandType type) const;
  std::string getToken() const { return token_; }
  std::string getEmailAddress() const { return emailAddress_; }
  std::string getAutoDeliveryId() const { return autoDeliveryId_; }
  // Never null.
  std::shared_ptr<DVPortalSubscription> getPortalSubscription() const {
    return portalSubscription_;
  }
  // From the portal's configuration answer; an answer that is not a JSON
  // object keeps the old portal side (logged). An invalid result is cleared.
  void setPortalSubscriptionFromJson(const std::string& text);
  // Logs the first missing member at DEBUG (the portal side's at ERROR).
  bool isValid() const;
  // {"autoDeliveryId", "emailAddress"}.
  Json::Value toJson() const;
  // The portal side's text, empty unless it is valid.
  std::string getPortalSubscriptionJson() const;
  // The address of the session-refresh answer; empty (logged) when the
  // answer has none that reads as text.
  void setUserInfoFromJson(const std::string& text);

 private:
  std::shared_ptr<DVPortalSubscription> portalSubscription_;
  std::string token_;
  std::string emailAddress_;
  std::string autoDeliveryId_;
  std::shared_ptr<logger::logger> logger_;
};
