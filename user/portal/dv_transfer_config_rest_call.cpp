/*
 * Fetches an auto-delivery transfer's configuration and decides whether the answer may become a
 * transfer. send posts what the subclass's buildRequest returns and hands the body of a 200 answer
 * to handleResponse, which tells success from missing folder access and from other failures. A
 * successful answer must pass refusedMember before the program writes its own settings into the
 * request. A null result means that no transfer is to start.
 */
#include "user/portal/dv_transfer_config_rest_call.h"

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "requests/property_policy.h"
#include "requests/transfer_grant.h"
#include "user/portal/portal_rest_words.h"

namespace {

constexpr std::int32_t kOk = 200;

// The answer's object; null for anything else.
Json::Value answerObject(const std::string& answer) {
  Json::Value value;
  // Failing with a null value spares the callers an error path: isMember is false on it, so an
  // answer that is no JSON object counts neither as success nor as missing folder access.
  if (!json_forms::read(answer, value) || !value.isObject()) return Json::Value();
  return value;
}

// A member as text; the empty text for an array or an object.
std::string textOf(const Json::Value& object, const char* key) {
  // Indexing a const value gives null for a missing key, and null reads as the empty text. Arrays
  // and objects are sorted out because asString throws for them; a number converts, so 7 gives
  // "7".
  const Json::Value& member = object[key];
  return member.isArray() || member.isObject() ? std::string() : member.asString();
}

}  // namespace

DVTransferConfigRestCall::DVTransferConfigRestCall(std::shared_ptr<DVUserSubscription> subscription)
    : DovraneSvcRestCall(std::move(subscription)),
      logger_(logger::getLogger("DVTransferConfigRestCall")) {}

std::shared_ptr<AutoDeliveryTransferRequest> DVTransferConfigRestCall::send() {
  // buildRequest runs inside the callable, so a refusal it throws arises within sendOrRefuse and
  // not before it.
  const auto response = sendOrRefuse([this] { return httpClient()->sendPostMsg(buildRequest()); });
  if (response->getStatusCode() != kOk) {
    handleFailure(response);
    return nullptr;
  }
  return handleResponse(response->getBody());
}

std::shared_ptr<AutoDeliveryTransferRequest> DVTransferConfigRestCall::handleResponse(
    const std::string& answer) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Transfer config response: ", masked(answer));
  if (isSuccess(answer)) {
    auto request = std::make_shared<AutoDeliveryTransferRequest>(answer);
    // The check works on the configuration as received, so it comes before the program's own
    // values go in. customizeRequest runs last and sees a request whose direction is already set.
    const std::string refused = refusedMember(*request);
    if (!refused.empty()) {
      if (logger_->isEnabled(logger::ERROR)) {
        logger_->error("Transfer config refused: the portal's answer sets ", refused,
                       " for an auto-delivery ", transfer_direction::word(direction()));
      }
      return nullptr;
    }
    request->setConfigValue(portal_rest::kGenerateManifest, portal_rest::kTrue);
    request->setDirection(direction());
    customizeRequest(*request);
    return request;
  }
  // Reached only when isSuccess said no. The flagged request has passed neither refusedMember nor
  // customizeRequest and has no direction set here, so a caller must test the flag before using it
  // as a configuration.
  if (isNoFolderAccess(answer)) {
    auto request = std::make_shared<AutoDeliveryTransferRequest>(answer);
    request->setNoFolderAccess(true);
    return request;
  }
  return nullptr;
}

bool DVTransferConfigRestCall::isSuccess(const std::string& answer) {
  const Json::Value object = answerObject(answer);
  // An answer without a result ends here with no WARN line; one with another result, such as
  // "FAILED", is logged with its code below.
  if (!object.isMember(portal_rest::kResult)) return false;
  if (textOf(object, portal_rest::kResult) == portal_rest::kSuccess) return true;
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Transfer config rest call error: ", textOf(object, portal_rest::kResultCode));
  }
  return false;
}

bool DVTransferConfigRestCall::isNoFolderAccess(const std::string& answer) {
  const Json::Value object = answerObject(answer);
  return object.isMember(portal_rest::kResultCode) &&
         textOf(object, portal_rest::kResultCode) == portal_rest::kNoFolderAccess;
}

std::string DVTransferConfigRestCall::refusedMember(const AutoDeliveryTransferRequest& request) {
  const Json::Value& config = request.getReceivedConfig();
  // Without a configuration object there is no member to refuse, which counts as acceptance.
  if (!config.isObject()) return {};
  const bool download = direction() == TransferDirection::download;
  const std::string folder = subscription_->getPortalSubscription()->getFolder();
  // JsonCpp returns the names sorted, so of two refused members the one named is the first by
  // name, not the first in the answer.
  for (const std::string& name : config.getMemberNames()) {
    const property_policy::Rule rule = property_policy::ruleOf(name);
    const Json::Value& value = config[name];
    // A value that is not a string is turned into compact JSON so that the refusal can still show
    // it. The direction case therefore asks for isString as well as for equal text.
    const std::string text = value.isString() ? value.asString() : json_forms::compact(value);
    bool allowed = true;
    switch (rule.decides) {
      case property_policy::Decides::nothing: break;
      case property_policy::Decides::direction:
        allowed = value.isString() && text == transfer_direction::mode(direction());
        break;
      case property_policy::Decides::sources:
        // Remote names on a download; the watched folder's files on an
        // upload (checked on their own), and no other list.
        allowed = name == portal_rest::kEngineFiles;
        break;
      // On a download the folder is compared as plain text, without normalizing: for "/data/in"
      // the value "/data/in/" is refused. On an upload a member passes unless its rule says it may
      // never be set or it is the grant member.
      case property_policy::Decides::destination:
        // A download writes into the subscription's folder only; an
        // upload's destination lies on the server. What the user agreed to
        // is the program's to say.
        allowed = download ? name == portal_rest::kDestinationDir && text == folder
                           : rule.setter != property_policy::Setter::never &&
                                 name != TransferGrant::kMember;
        break;
    }
    // The quotes and the name keep this text from being empty even for an empty value, so
    // handleResponse can take empty as its sign of acceptance.
    if (!allowed) return name + " \"" + text + "\"";
  }
  return {};
}

RestCallInfo DVTransferConfigRestCall::portalRequest(RestCallType callType, const std::string& path,
                                                     const Json::Value& body) {
  RestCallInfo info;
  info.callType = callType;
  // This assignment replaces the whole document, so the body has to be added after it.
  info.headAndBody = getHeadObject();
  info.headAndBody[portal_rest::kBody] = body;
  info.url = portalUrl().words(path).text();
  return info;
}
