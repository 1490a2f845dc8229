#pragma once
// The messaging settings of a link's request, as BrevantoUser reads them:
// the provider entries it names and whether each can serve. BrevantoUser
// reads its interactive requests with these rules, and the launcher refuses
// with them a link that BrevantoUser would refuse for what it holds, before
// anything starts.
//
// Every reason is one line: the page's text in it has its control bytes
// escaped.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "requests/messaging/service_host_policy.h"

namespace messaging {

// The providers BrevantoUser knows: a push-service session, the browser
// listener's settings.
inline constexpr char kPushProvider[] = "pubnub";
inline constexpr char kListenerProvider[] = "websocket";
inline constexpr char kProviderInfo[] = "providerinfo";
// The push-service settings of a "providerinfo".
inline constexpr char kPubKey[] = "pubkey";
inline constexpr char kSubKey[] = "subkey";
inline constexpr char kUseSsl[] = "usessl";
inline constexpr char kServiceUrl[] = "serviceurl";
inline constexpr char kMaxSize[] = "maxsize";
inline constexpr char kHeartbeat[] = "heartbeat";

// A page's request refused for what it holds: the page's input, not a fault
// of the program.
class request_refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries of a messaging configuration by their "provider" (text; any
// other value names ""): the root when it has a "provider" member, then each
// object of "providers", a later entry of a name replacing an earlier one.
std::map<std::string, Json::Value> providerEntries(const Json::Value& document);

// Why `document` is no request at all (empty when it is one): not a JSON
// object, or a "sessionid" that is a number, an array or an object.
std::string whyRequestUnreadable(const Json::Value& document);

// A push-service entry's settings, read from its provider information with
// the JSON library's conversions: each key whether present or not, a value
// of the wrong type throws the library's error.
struct push_settings {
  std::string pubkey;
  std::string subkey;
  // false, 0, null, "" and empty arrays or objects are false; everything
  // else (the text "false" too) is true.
  bool usessl = false;
  std::string serviceurl;
  std::uint32_t maxsize = 4294967295u;
  // The page's heartbeat when the service can use it (5 to 3600 s); 0 when
  // it names none such.
  std::uint32_t heartbeat = 0;
};
push_settings readPushSettings(const Json::Value& providerInfo);

// Why no push-service session can be made of this "pubnub" entry (empty when
// one can): no "providerinfo" object, a setting of the wrong type, or a
// service host `policy` refuses.
std::string whyPushRefused(const Json::Value& entry, const service_host_policy& policy);

// Whether the browser listener takes `host` as the name the page opens it
// by: loopback names only.
bool isLoopbackName(const std::string& host);

// Why the browser listener would take nothing of this "websocket" entry's
// settings (empty when it may): no "providerinfo" object, a "serviceurl"
// that is no loopback name, or a port range ("range", "ports") a link may
// not set.
std::string whyListenerRefused(const Json::Value& entry);

// Why a link's request opens nothing BrevantoUser can use (empty when it
// does): an unreadable request, one that names neither provider, or one
// that names a provider whose settings cannot serve.
std::string whyLinkRequestRefused(const Json::Value& document, const service_host_policy& policy);

}  // namespace messaging
