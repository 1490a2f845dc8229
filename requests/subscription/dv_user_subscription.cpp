/*
 * Joins a user's token, address and auto-delivery id with a portal part held by shared pointer,
 * and converts the whole from and to command messages and JSON. The constructor creates an empty
 * portal part, which the other methods dereference without a null test. The set and from methods
 * do not report failure to their caller; isValid tells afterwards whether the subscription can be
 * used.
 */
#include "requests/subscription/dv_user_subscription.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/format/json_forms.h"

namespace keys = subscription_keys;

DVUserSubscription::DVUserSubscription()
    : portalSubscription_(std::make_shared<DVPortalSubscription>()),
      logger_(logger::getLogger("DVUserSubscription")) {}

DVUserSubscription::DVUserSubscription(const UserCommandMessage& command) : DVUserSubscription() {
  fromCommand(command);
}

void DVUserSubscription::fromCommand(const UserCommandMessage& command) {
  token_ = command.getParam(keys::kToken);
  emailAddress_ = command.getParam(keys::kEmailAddress);
  autoDeliveryId_ = command.getParam(keys::kAutoDeliveryId);
  DVPortalSubscription& portal = *portalSubscription_;
  portal.setPortalId(command.getParam(keys::kPortalId));
  portal.setPortalUrl(command.getParam(keys::kPortalUrl));
  portal.setFolder(command.getParam(keys::kFolder));
  portal.setPortalFolder(command.getParam(keys::kPortalFolder));
  portal.setMemberFolderPath(command.getParam(keys::kMemberFolderPath));
  portal.setTransferDirection(command.getParam(keys::kTransferDirection));
  const std::string frequency = command.getParam(keys::kTransferFrequency);
  // Without a frequency the interval keeps its value, which is 300 seconds in a new object.
  if (frequency.empty()) return;
  // Read on the bus's worker: a bad number is logged, never thrown.
  std::int64_t seconds = 0;
  const auto [end, error] =
      std::from_chars(frequency.data(), frequency.data() + frequency.size(), seconds);
  // The test of `end` refuses trailing text such as "60s". The upper limit makes the later cast to
  // 32 bits lossless.
  if (error != std::errc() || end != frequency.data() + frequency.size() || seconds > UINT32_MAX) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("transferFrequency is not a number: ", frequency);
    return;
  }
  // "-5" is passed on as 0, which the setter raises to 60.
  portal.setTransferFrequency(seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds));
}

// The token is not put into the message. The interval goes out as decimal text, the form
// fromCommand parses.
UserCommandMessage DVUserSubscription::toCommandMessage(UserCommandType type) const {
  UserCommandMessage message(type);
  const DVPortalSubscription& portal = *portalSubscription_;
  message.setParam(keys::kEmailAddress, emailAddress_);
  message.setParam(keys::kAutoDeliveryId, autoDeliveryId_);
  message.setParam(keys::kPortalId, portal.getPortalId());
  message.setParam(keys::kPortalUrl, portal.getPortalUrl());
  message.setParam(keys::kPortalFolder, portal.getPortalFolder());
  message.setParam(keys::kMemberFolderPath, portal.getMemberFolderPath());
  message.setParam(keys::kFolder, portal.getFolder());
  message.setParam(keys::kTransferDirection, portal.getTransferDirection());
  message.setParam(keys::kTransferFrequency, std::to_string(portal.getTransferFrequency()));
  return message;
}

// The new portal part is built completely before the pointer is switched. Text that is no JSON
// object leaves the old part in use, provided that it is valid.
void DVUserSubscription::setPortalSubscriptionFromJson(const std::string& text) {
  Json::Value value;
  if (json_forms::read(text, value) && value.isObject()) {
    try {
      portalSubscription_ = std::make_shared<DVPortalSubscription>(value);
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Portal subscription cannot be parsed. Error: ", e.what());
    }
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("Portal subscription is empty");
  }
  if (portalSubscription_->isValid()) return;
  // Copies may share the old portal side: it is replaced, never changed.
  auto cleared = std::make_shared<DVPortalSubscription>(*portalSubscription_);
  // Clearing a copy instead of starting with a new object keeps the interval, which clear() does
  // not touch.
  cleared->clear();
  portalSubscription_ = std::move(cleared);
}

// The portal part is asked only when all three user values are present, so its ERROR line does not
// appear for a subscription that still lacks its address.
bool DVUserSubscription::isValid() const {
  const char* missing = nullptr;
  if (emailAddress_.empty()) {
    missing = "user email is empty";
  } else if (token_.empty()) {
    missing = "token is empty";
  } else if (autoDeliveryId_.empty()) {
    missing = "auto delivery ID is empty";
  }
  if (missing == nullptr) return portalSubscription_->isValid();
  // A subscription not validated yet has no address: asked of every stored
  // one at each start, so no error.
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(missing);
  return false;
}

// Holds neither the token nor the portal part; the latter has its own text from
// getPortalSubscriptionJson.
Json::Value DVUserSubscription::toJson() const {
  Json::Value value(Json::objectValue);
  value[keys::kAutoDeliveryId] = autoDeliveryId_;
  value[keys::kEmailAddress] = emailAddress_;
  return value;
}

std::string DVUserSubscription::getPortalSubscriptionJson() const {
  return portalSubscription_->isValid() ? portalSubscription_->toJson() : std::string();
}

// Each failure empties the address, so that an earlier user's address does not survive an
// unreadable answer and isValid turns false.
void DVUserSubscription::setUserInfoFromJson(const std::string& text) {
  Json::Value value;
  if (!json_forms::read(text, value) || !value.isObject()) {
    emailAddress_.clear();
    if (logger_->isEnabled(logger::ERROR)) logger_->error("User info json is empty");
    return;
  }
  try {
    // An absent or null member gives the empty text without an exception; an array or object
    // throws and is caught below.
    emailAddress_ = value[keys::kEmailAddress].asString();
  } catch (const std::exception& e) {
    emailAddress_.clear();
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("User info json cannot be parsed. Error: ", e.what());
  }
}
