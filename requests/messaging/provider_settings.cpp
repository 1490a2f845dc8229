/*
 * Judges a link's request and gives the first reason against it as text, or an empty string when
 * it passes. whyLinkRequestRefused leads: it tests the document as a whole, sorts its provider
 * entries by name, then checks the push entry and after it the listener entry. Exceptions from
 * reading the push settings or from the host policy are caught on the way and turned into such a
 * reason. The functions keep no state between calls.
 */
#include "requests/messaging/provider_settings.h"

#include <exception>

#include "foundation/format/secret_masker.h"
#include "requests/messaging/json_conversions.h"
#include "requests/messaging/ws_browser_port_range.h"

namespace messaging {

namespace {

constexpr char kProvider[] = "provider";

// The page's flags: false, 0, null, "" and empty arrays or objects are
// false; everything else (the text "false" too) is true.
bool truthy(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return false;
    case Json::booleanValue: return value.asBool();
    case Json::intValue:
    case Json::uintValue:
    // asDouble brings the three number kinds to one comparison: 0 and 0.0 are false, 0.5 and -1
    // are true.
    case Json::realValue: return value.asDouble() != 0.0;
    case Json::stringValue: return !value.asString().empty();
    default: return !value.empty();
  }
}

// The entry must be an object, since the lookup fails on text or numbers; providerEntries tests
// that before each call. A missing name reads as null and so gives "".
std::string nameOf(const Json::Value& entry) {
  const Json::Value& name = entry[kProvider];
  return name.isString() ? name.asString() : std::string();
}

std::string withoutInfo(const char* provider) {
  return std::string("the link's request names \"") + provider + "\" without its \"" +
         kProviderInfo + "\"";
}

// The cause can quote the page's text, so it is escaped here, where the push and listener reasons
// both pass.
std::string unusable(const char* provider, const std::string& cause) {
  return std::string("the \"") + provider +
         "\" settings of the link's request cannot be used: " + secrets::escapeControls(cause);
}

}  // namespace

std::map<std::string, Json::Value> providerEntries(const Json::Value& document) {
  std::map<std::string, Json::Value> entries;
  if (!document.isObject()) return entries;
  // The root goes in first, so an object of "providers" with the same name overwrites it.
  if (document.isMember(kProvider)) entries[nameOf(document)] = document;
  const Json::Value& providers = document["providers"];
  if (providers.isArray()) {
    for (const Json::Value& entry : providers) {
      // Anything but an object names no provider.
      if (entry.isObject()) entries[nameOf(entry)] = entry;
    }
  }
  return entries;
}

std::string whyRequestUnreadable(const Json::Value& document) {
  if (!document.isObject()) return "the link's request is not a JSON object";
  try {
    // Called only for its exception; the text is dropped. A missing "sessionid" reads as null and
    // passes.
    detail::textOf(document["sessionid"]);
  } catch (const std::exception&) {
    return "the \"sessionid\" of the link's request is not text";
  }
  return {};
}

push_settings readPushSettings(const Json::Value& providerInfo) {
  // Only an object carries settings; anything else reads as absent.
  const Json::Value fields =
      providerInfo.isObject() ? providerInfo : Json::Value(Json::objectValue);
  // The defaults given to get apply only to absent members. A "maxsize" of null is present and
  // reads as 0, while -1 or 4294967296 throws.
  push_settings settings;
  settings.pubkey = fields.get(kPubKey, "").asString();
  settings.subkey = fields.get(kSubKey, "").asString();
  settings.usessl = truthy(fields[kUseSsl]);
  settings.serviceurl = fields.get(kServiceUrl, "").asString();
  settings.maxsize = fields.get(kMaxSize, 4294967295u).asUInt();
  const Json::Value& heartbeat = fields[kHeartbeat];
  // The type tests come before asUInt, so an unusable heartbeat is ignored instead of throwing: 5
  // and 3600 are kept, while 4, 3601 and "30" leave 0.
  if (heartbeat.isIntegral() && heartbeat.isUInt() && heartbeat.asUInt() >= 5 &&
      heartbeat.asUInt() <= 3600) {
    settings.heartbeat = heartbeat.asUInt();
  }
  return settings;
}

std::string whyPushRefused(const Json::Value& entry, const service_host_policy& policy) {
  const Json::Value& info = entry[kProviderInfo];
  if (!info.isObject()) return withoutInfo(kPushProvider);
  // The read is inside the try as well: a "maxsize" that is text refuses the entry even when its
  // host is allowed.
  try {
    const push_settings settings = readPushSettings(info);
    policy.check(settings.serviceurl, settings.usessl);
  } catch (const std::exception& e) {
    return unusable(kPushProvider, e.what());
  }
  return {};
}

// The comparison is exact, so "LOCALHOST" and "localhost:8080" are not taken.
bool isLoopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string whyListenerRefused(const Json::Value& entry) {
  const Json::Value& info = entry[kProviderInfo];
  if (!info.isObject()) return withoutInfo(kListenerProvider);
  // The listener passes over a "serviceurl" that is no text.
  const Json::Value& host = info[kServiceUrl];
  if (host.isString() && !isLoopbackName(host.asString())) {
    return unusable(kListenerProvider, "\"serviceurl\" is not a loopback name: " + host.asString());
  }
  // One of the two members is enough to start the check, and setConfig then refuses the setting
  // because it needs both. With neither, there is no range to judge.
  if (info.isMember("range") || info.isMember("ports")) {
    WSBrowserPortRange range;
    // A setting that parses must still meet the tighter limits for links: 40 ports fit the general
    // limit of 256 but not the 32 of a link.
    const std::string fault = range.setConfig(info) ? range.linkRefusal() : range.fault();
    if (!fault.empty()) return unusable(kListenerProvider, "its port range: " + fault);
  }
  return {};
}

std::string whyLinkRequestRefused(const Json::Value& document, const service_host_policy& policy) {
  // This must come first: providerEntries gives an empty map for a document that is no object,
  // which would be reported below as naming no provider.
  if (std::string why = whyRequestUnreadable(document); !why.empty()) return why;
  const auto entries = providerEntries(document);
  const auto push = entries.find(kPushProvider);
  const auto listener = entries.find(kListenerProvider);
  if (push == entries.end() && listener == entries.end()) {
    return "the link's request names no messaging provider";
  }
  // Taken only whole: a provider it names that cannot serve makes it a
  // request no page of the portal sends.
  if (push != entries.end()) {
    if (std::string why = whyPushRefused(push->second, policy); !why.empty()) return why;
  }
  if (listener != entries.end()) return whyListenerRefused(listener->second);
  return {};
}

}  // namespace messaging
