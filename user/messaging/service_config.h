#pragma once
// The page's messaging configuration: one document that may describe several
// transports ("pubnub", "websocket") with their channels and tokens, the
// session id, and the page's offer of message encryption. The parser reads it
// into one ServiceConfig per provider; sessions ask their ServiceConfig the
// typed questions.
//
// Encryption is negotiated from the offer ("encryptionInfo": "encryptionMode"
// a list of mode names in the page's order, "symmetricKey" the key): the
// first mode this program can really use is taken, that is "AES-256-CBC"
// with a key that decodes to 32 bytes. A mode offered without such a key, or
// a mode this program does not know, is refused: the page gets "NONE" when it
// offered "NONE", otherwise the configuration carries an error text that the
// session reports to the page instead of starting (getEncryptionError).
//
// The tokens and keys live only in this document; none is stored or logged.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/format/json_value_helper.h"
#include "foundation/logging/logger.h"

namespace MessagingService {

class ServiceConfig {
 public:
  // A copy of one provider entry; no session id yet.
  explicit ServiceConfig(const Json::Value& entry);
  virtual ~ServiceConfig() = default;

  virtual std::string getPubChannel() const;  // "pubchannel"
  virtual std::string getSubChannel() const;  // "subchannel"
  virtual std::string getPubToken() const;    // "pubtoken"
  virtual std::string getSubToken() const;    // "subtoken"
  virtual std::string getProvider() const;    // "provider"
  // A copy of "providerinfo"; null, with an ERROR line, when the entry has none.
  virtual Json::Value getProviderInfo() const;
  // Negotiates the encryption from the page's offer (an object or null), then
  // checks that the mode in force is usable.
  virtual void setEncryptionInfo(const Json::Value& offer);
  // The mode in force: "NONE" or "AES-256-CBC" when getEncryptionError() is
  // empty, else the refused mode's name.
  virtual std::string getEncryptionMode() const;
  virtual std::string getSymmetricKey() const;
  // "maxsize" of the provider details, 500 when absent or not a 32-bit number.
  virtual std::uint32_t getMaxSize() const;
  virtual std::string getSessionId() const;
  virtual void setSessionId(const std::string& sessionId);

  // Why no session may be made with this configuration's encryption; empty
  // when the mode in force is usable.
  std::string getEncryptionError() const { return encryptionError_; }

 private:
  void negotiate(const Json::Value& offer, const Json::Value& modes);
  void checkEncryption();

  Json::Value root_;
  std::string sessionId_;
  std::shared_ptr<logger::logger> logger_;
  JsonValueHelper reader_;
  std::string encryptionError_;
};

class ServiceConfigParser {
 public:
  // Reads the text as JSON (what the reader built, null when nothing, also
  // when it fails) and parses that.
  void parse(const std::string& text);
  void parse(const char* text) { parse(std::string(text)); }
  // Adds an entry per provider named by the document, replacing entries of
  // the same name; then gives every entry the document's "sessionid" (or a
  // new random UUID) and its encryption offer. Throws std::invalid_argument
  // "Invalid messaging service config - no root JSON object" for a root that
  // is neither an object nor null, and std::runtime_error "Type is not
  // convertible to string" for a "sessionid" that is a number, array or
  // object (the entries are stored then, without session id and offer).
  void parse(const Json::Value& document);

  // The entry of the provider, or an empty pointer.
  std::shared_ptr<ServiceConfig> getConfig(const std::string& provider) const;

 private:
  std::map<std::string, std::shared_ptr<ServiceConfig>> configs_;
};

}  // namespace MessagingService
