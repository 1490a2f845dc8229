/*
 * Builds each request's text in pieces on one stream: the entry points open or take the stream,
 * the virtual write() picks the path for the kind of request, and the base write() adds the common
 * query. That base part opens the query with "?", so an override writes its path before calling it
 * and any further "&" parameters after it.
 */
#include "user/messaging/pub_nub_uri.h"

#include <sstream>

#include "net/rest/url.h"

namespace messaging {

std::string pub_nub_uri::encode(const std::string& text) {
  return rest::url::percent_encode(text, rest::url::unreserved);
}

std::string pub_nub_uri::scheme() const { return config->usessl ? "https://" : "http://"; }

std::string pub_nub_uri::originUrl() const { return scheme() + config->serviceurl; }

std::string pub_nub_uri::str() const {
  std::ostringstream out;
  print(out);
  return out.str();
}

void pub_nub_uri::write(std::ostream& out) const {
  out << "?pnsdk=" << encode("Brevanto-Cpp-" + config->appversion);
  // The uuid goes out only together with an auth token; a configuration with a uuid but an empty
  // auth sends neither.
  if (!config->auth.empty())
    out << "&auth=" << encode(config->auth) << "&uuid=" << encode(config->uuid);
}

void pub_nub_subscribe_uri::write(std::ostream& out) const {
  // The comma between the two channel names stays outside encode() because it separates them; the
  // presence channel is the same name with a suffix.
  out << originUrl() << "/subscribe/" << encode(config->subkey) << "/" << encode(config->channel)
      << "," << encode(config->channel + kPresenceSuffix) << "/0/" << encode(timetoken);
  pub_nub_uri::write(out);
  out << "&heartbeat=" << config->heartbeat;
}

void pub_nub_publish_uri::write(std::ostream& out, const std::string& messageJson) const {
  out << originUrl() << "/publish/" << encode(config->pubkey) << "/" << encode(config->subkey)
      << "/" << encode(config->signature) << "/" << encode(config->channel) << "/0/"
      << encode(messageJson);
  pub_nub_uri::write(out);
}

std::string pub_nub_publish_uri::str(const std::string& messageJson) const {
  std::ostringstream out;
  write(out, messageJson);
  return out.str();
}

void pub_nub_heartbeat_uri::writePresencePath(std::ostream& out) const {
  out << originUrl() << "/v2/presence/sub-key/" << encode(config->subkey) << "/channel/"
      << encode(config->channel) << "/";
}

void pub_nub_heartbeat_uri::write(std::ostream& out) const {
  writePresencePath(out);
  out << "heartbeat";
  pub_nub_uri::write(out);
  out << "&heartbeat=" << config->heartbeat;
}

void pub_nub_leave_uri::write(std::ostream& out) const {
  writePresencePath(out);
  out << "leave";
  pub_nub_uri::write(out);
}

}  // namespace messaging
