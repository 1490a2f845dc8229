/*
 * Reads, checks and writes the portal half of a subscription. textOf and frequencyOf throw on a
 * member of the wrong kind, and fromJson catches that and empties the texts, so its callers see an
 * invalid object instead of an exception. isValid is the common gate: fromJson clears what fails
 * it, and toJson gives nothing for it.
 */
#include "requests/subscription/dv_portal_subscription.h"

#include <json/value.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "foundation/format/json_forms.h"

namespace keys = subscription_keys;

namespace {

// A member as text: absent or null give the empty text, a boolean its word;
// a number, an array or an object are no text.
std::string textOf(const Json::Value& object, const char* key) {
  // The const operator[] gives a null value for an absent key and inserts nothing. It needs an
  // object, which fromJson has checked.
  const Json::Value& member = object[key];
  if (member.isNull()) return {};
  if (member.isString()) return member.asString();
  if (member.isBool()) return member.asBool() ? "true" : "false";
  throw std::runtime_error("Type is not convertible to string");
}

// The interval in seconds: absent gives the default, null the floor (the
// setter raises it); a negative, fractional, too large or non-numeric value
// is an error.
std::uint32_t frequencyOf(const Json::Value& object) {
  if (!object.isMember(subscription_keys::kTransferFrequency))
    return DVPortalSubscription::kDefaultTransferFrequency;
  const Json::Value& member = object[subscription_keys::kTransferFrequency];
  if (member.isNull()) return 0;
  // isUInt goes by value: 300 and 300.0 pass, while -1, 1.5 and 4294967296 do not.
  if (member.isUInt())
    return member.asUInt();
  throw std::runtime_error("transferFrequency is not a number of seconds");
}

}  // namespace

// 10 becomes 60, while 300 stays 300.
void DVPortalSubscription::setTransferFrequency(std::uint32_t seconds) {
  transferFrequency_ = std::max(seconds, kMinTransferFrequency);
}

DVPortalSubscription::DVPortalSubscription() : logger_(logger::getLogger("DVPortalSubscription")) {}

// Delegates first so that logger_ is set before fromJson may log.
DVPortalSubscription::DVPortalSubscription(const Json::Value& value) : DVPortalSubscription() {
  fromJson(value);
}

// Members are written straight into the fields, so an error midway leaves old and new values mixed
// until clear() runs. A value that is no object changes no field; the check at the end then judges
// what was there before.
void DVPortalSubscription::fromJson(const Json::Value& value) {
  if (value.isObject()) {
    try {
      portalFolder_ = textOf(value, keys::kPortalFolder);
      memberFolderPath_ = textOf(value, keys::kMemberFolderPath);
      folder_ = textOf(value, keys::kFolder);
      portalID_ = textOf(value, keys::kPortalId);
      portalUrl_ = textOf(value, keys::kPortalUrl);
      setTransferDirection(textOf(value, keys::kTransferDirection));
      setTransferFrequency(frequencyOf(value));
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("Error parsing portal subscription: ", e.what());
      // An answer we cannot read whole is no subscription to poll with.
      clear();
    }
  }
  if (!isValid()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Portal subscription is incomplete. Clearing portal subscription");
    }
    clear();
  }
}

// The comparison is exact: "upload" is ignored, and a new object then stays without a direction
// and so invalid.
void DVPortalSubscription::setTransferDirection(const std::string& direction) {
  if (direction == keys::kUpload || direction == keys::kDownload) transferDirection_ = direction;
}

// The portal folder and the member folder path are not required and may be empty in a valid
// subscription.
bool DVPortalSubscription::isValid() const {
  const char* missing = nullptr;
  if (transferDirection_.empty()) {
    missing = "transfer direction is not specified";
  } else if (portalID_.empty()) {
    missing = "portal id is not specified";
  } else if (portalUrl_.empty()) {
    missing = "portal url is not specified.";
  } else if (folder_.empty()) {
    missing = "folder is not specified";
  }
  if (missing == nullptr) return true;
  if (logger_->isEnabled(logger::ERROR)) logger_->error(missing);
  return false;
}

void DVPortalSubscription::clear() {
  portalID_.clear();
  portalFolder_.clear();
  memberFolderPath_.clear();
  portalUrl_.clear();
  transferDirection_.clear();
  folder_.clear();
}

// The interval is not written, so reading this text into an object sets it to the default of 300
// seconds.
std::string DVPortalSubscription::toJson() const {
  if (!isValid()) return {};
  Json::Value value(Json::objectValue);
  value[keys::kFolder] = folder_;
  value[keys::kPortalFolder] = portalFolder_;
  value[keys::kMemberFolderPath] = memberFolderPath_;
  value[keys::kPortalId] = portalID_;
  value[keys::kPortalUrl] = portalUrl_;
  value[keys::kTransferDirection] = transferDirection_;
  return json_forms::compact(value);
}
