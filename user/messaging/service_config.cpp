/*
 * Turns the messaging configuration document into one ServiceConfig for each provider entry and
 * settles the encryption each may use. The parser stores the entries first, then hands every
 * stored entry the same session id and the same offer. Negotiation writes its outcome back into
 * the entry's JSON, so the getters and the final check read the mode from one place, whether it
 * came from the offer or from the entry. A refusal throws nothing: it is kept as a text that the
 * session has to ask for.
 */
#include "user/messaging/service_config.h"

#include <stdexcept>
#include <vector>

#include "foundation/crypto/base64.h"
#include "foundation/format/json_forms.h"
#include "framework/process/random_uuid.h"
#include "requests/messaging/json_conversions.h"
#include "requests/messaging/provider_settings.h"
#include "user/messaging/message_encryptor.h"

namespace MessagingService {

namespace {

constexpr char kEncryptionMode[] = "encryptionMode";
constexpr char kSymmetricKey[] = "symmetricKey";
using messaging::kProviderInfo;
constexpr std::uint32_t kDefaultMaxSize = 500;
constexpr std::size_t kKeyBytes = 32;

// A key the encrypted channel can use: text that decodes to 32 bytes.
bool isUsableKey(const Json::Value& key) {
  if (!key.isString()) return false;
  std::vector<unsigned char> bytes;
  SSLhelper::base64().decodeBytes(key.asString(), bytes);
  // The decoded length decides, not the length of the text: 32 bytes take 44 base64 characters
  // with padding.
  return bytes.size() == kKeyBytes;
}

std::string refusal(const std::string& mode) {
  // checkEncryption returns early for this mode when the key is usable, so reaching this branch
  // means the key was the reason.
  if (mode == messaging::kModeAes256Cbc) {
    return std::string("encryption mode \"") + messaging::kModeAes256Cbc +
           "\" offered without a usable \"symmetricKey\" (32 bytes in base64)";
  }
  return "encryption mode \"" + mode + "\" is not supported";
}

}  // namespace

ServiceConfig::ServiceConfig(const Json::Value& entry)
    : root_(entry), logger_(logger::getLogger("ServiceConfig")) {}

std::string ServiceConfig::getPubChannel() const {
  return reader_.getString(root_, "pubchannel", "");
}

std::string ServiceConfig::getSubChannel() const {
  return reader_.getString(root_, "subchannel", "");
}

std::string ServiceConfig::getPubToken() const { return reader_.getString(root_, "pubtoken", ""); }

std::string ServiceConfig::getSubToken() const { return reader_.getString(root_, "subtoken", ""); }

std::string ServiceConfig::getProvider() const { return reader_.getString(root_, "provider", ""); }

Json::Value ServiceConfig::getProviderInfo() const {
  if (root_.isObject() && root_.isMember(kProviderInfo)) return root_[kProviderInfo];
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("Cannot get \"providerinfo\" due to invalid json format");
  }
  return Json::Value();
}

std::string ServiceConfig::getEncryptionMode() const {
  return reader_.getString(root_, kEncryptionMode, messaging::kModeNone);
}

std::string ServiceConfig::getSymmetricKey() const {
  return reader_.getString(root_, kSymmetricKey, "");
}

std::uint32_t ServiceConfig::getMaxSize() const {
  // Without provider details this reads from a null value and gives 500, after getProviderInfo has
  // tried to log its error.
  return reader_.getUInt32(getProviderInfo(), "maxsize", kDefaultMaxSize);
}

std::string ServiceConfig::getSessionId() const { return sessionId_; }

void ServiceConfig::setSessionId(const std::string& sessionId) { sessionId_ = sessionId; }

void ServiceConfig::setEncryptionInfo(const Json::Value& offer) {
  // An error left by an earlier offer must not outlive it, since an empty text means the mode is
  // usable.
  encryptionError_.clear();
  if (!offer.isObject() && !offer.isNull()) {
    encryptionError_ = "\"encryptionInfo\" is not a JSON object";
    return;
  }
  if (offer.isMember(kEncryptionMode)) {
    const Json::Value& modes = offer[kEncryptionMode];
    // A mode given as a single string is not negotiated; the entry's own mode is then the one
    // checked.
    if (modes.isArray() || modes.isNull()) negotiate(offer, modes);
  }
  checkEncryption();
}

// Takes the first offered mode that can be used. When only refused modes
// (and perhaps "NONE") were offered, the page's "NONE" is taken, else the
// first refused mode, which checkEncryption then refuses.
void ServiceConfig::negotiate(const Json::Value& offer, const Json::Value& modes) {
  const Json::Value key = offer.isMember(kSymmetricKey)
                              ? offer[kSymmetricKey]
                              : reader_.getValue(root_, kSymmetricKey, Json::Value());
  bool noneOffered = false;
  std::string refused;
  for (const Json::Value& mode : modes) {
    if (!mode.isString()) continue;
    const std::string name = mode.asString();
    // "NONE" is noted but does not end the search: ["NONE", "AES-256-CBC"] with a usable key still
    // takes "AES-256-CBC". With an unusable key the same list ends at "NONE".
    if (name == messaging::kModeNone) {
      noneOffered = true;
    } else if (name == messaging::kModeAes256Cbc && isUsableKey(key)) {
      root_[kEncryptionMode] = name;
      root_[kSymmetricKey] = key;
      return;
    } else if (refused.empty()) {
      refused = name;
    }
  }
  if (refused.empty()) return;  // nothing but "NONE": the entry keeps its own mode
  if (!root_.isObject()) root_ = Json::Value(Json::objectValue);
  if (noneOffered) {
    root_[kEncryptionMode] = messaging::kModeNone;
    // With the key gone getSymmetricKey gives an empty text, so no key stays beside a mode that
    // uses none.
    root_.removeMember(kSymmetricKey);
  } else {
    root_[kEncryptionMode] = refused;
  }
}

void ServiceConfig::checkEncryption() {
  const std::string mode = getEncryptionMode();
  if (mode == messaging::kModeNone) return;
  if (mode == messaging::kModeAes256Cbc &&
      isUsableKey(reader_.getValue(root_, kSymmetricKey, Json::Value()))) {
    return;
  }
  encryptionError_ = refusal(mode);
  if (logger_->isEnabled(logger::WARN)) logger_->warn("refused: ", encryptionError_);
}

void ServiceConfigParser::parse(const std::string& text) {
  Json::Value document;
  json_forms::read(text, document);
  parse(document);
}

void ServiceConfigParser::parse(const Json::Value& document) {
  if (!document.isObject() && !document.isNull()) {
    throw std::invalid_argument("Invalid messaging service config - no root JSON object");
  }
  for (const auto& [name, entry] : messaging::providerEntries(document)) {
    configs_[name] = std::make_shared<ServiceConfig>(entry);
  }
  // Settled once, outside the loop, so that all transports of the document share one id, random or
  // not.
  const std::string sessionId = document.isMember("sessionid")
                                    ? messaging::detail::textOf(document["sessionid"])
                                    : randomUuid();
  const Json::Value offer =
      document.isMember("encryptionInfo") ? document["encryptionInfo"] : Json::Value();
  // Runs over entries of earlier parse calls too: they take the new session id and negotiate
  // again, which shows through pointers getConfig has already given out. An entry replaced above
  // is a new object, so an older pointer keeps the former one and its state.
  for (auto& [name, config] : configs_) {
    config->setSessionId(sessionId);
    config->setEncryptionInfo(offer);
  }
}

std::shared_ptr<ServiceConfig> ServiceConfigParser::getConfig(const std::string& provider) const {
  auto found = configs_.find(provider);
  return found == configs_.end() ? nullptr : found->second;
}

}  // namespace MessagingService
