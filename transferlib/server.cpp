/*
 * Turns the servers JSON into Server objects, those into the engine's URL lists, and back into
 * JSON. parseServers() runs each entry through Server::fromJson(), whose setters check names
 * before storing them; buildUrlList() later joins the stored names without checking again. The
 * kTransports table ties type numbers, JSON names and URL schemes together for both directions.
 */
#include "transferlib/server.h"

#include <json/json.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <memory>
#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "transferlib/server_certificate.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

// clang-format off
//   type  JSON name  URL scheme
//   0     "udp"      "yzqwan://"
//   1     "tcp"      "yzqtcp://"
//   2     "http"     "http://"
// clang-format on
struct Transport {
  const char* name;
  const char* scheme;
};
// The position is the type number and must match ServerProtocol::Type; reordering the rows would
// change both the JSON names and the URL schemes.
constexpr Transport kTransports[] = {
    {"udp", "yzqwan://"}, {"tcp", "yzqtcp://"}, {"http", "http://"}};

const Transport* transportOf(int32_t type) {
  if (type < 0 || type >= static_cast<int32_t>(std::size(kTransports))) return nullptr;
  return &kTransports[type];
}

// The reverse of transportName(), ignoring case: "TCP" gives 1. An unknown name throws, and
// parseServerEntry() does not catch it, so one such entry ends the whole parse.
int32_t transportTypeOf(const std::string& name) {
  const std::string lowered = boost::algorithm::to_lower_copy(name);
  for (size_t type = 0; type < std::size(kTransports); ++type)
    if (lowered == kTransports[type].name) return static_cast<int32_t>(type);
  throw std::out_of_range("map::at:  key not found");
}

// Host names only: anything else could add a URL ("|"), a relay ("@"), a port
// (":") or a line to the engine's URL list.
bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string checkedName(const std::string& text, const char* missing, const std::string& tooLong,
                        const char* invalid) {
  const std::string name = boost::algorithm::trim_copy(text);
  if (name.empty()) throw std::invalid_argument(missing);
  // Measured after trimming: 128 characters between blanks pass, 129 do not.
  if (name.size() > Server::kMaxNameLength) throw std::invalid_argument(tooLong);
  if (!std::all_of(name.begin(), name.end(), isHostNameCharacter))
    throw std::invalid_argument(invalid);
  return name;
}

void parseServerEntry(const Json::Value& value, std::vector<Server>& servers) {
  try {
    // Built completely before it is added, so an entry that throws leaves no partial server in the
    // list.
    servers.push_back(Server::fromJson(value));
  } catch (const ValidationException&) {
    // An entry without a target names no server: nothing to try.
  }
}

}  // namespace

std::string transportName(int32_t type) {
  const Transport* transport = transportOf(type);
  return transport ? transport->name : "";
}

std::string transportScheme(int32_t type) {
  const Transport* transport = transportOf(type);
  return transport ? transport->scheme : "";
}

Server Server::fromJson(const Json::Value& object) {
  // A missing or null member reads as empty text and leads to the skipped-entry exception below. A
  // target of blanks is not empty, so it passes this test and fails in setTarget() with
  // std::invalid_argument, which parseServers() lets through.
  const std::string target = object["target"].asString();
  if (target.empty()) throw ValidationException("Mandatory JSON field target is not set");
  Server server;
  server.setTarget(target);
  server.setCaCert(object["caCert"].asString());
  // Relays that are not an array are ignored, but a null or empty element inside one throws
  // "Missing Relay".
  const Json::Value& relays = object["relays"];
  if (relays.isArray())
    for (const Json::Value& relay : relays) server.addRelay(relay.asString());
  // Keys of a JSON object are unique, so each spelling of a transport name brings one port;
  // several ports for a type otherwise come from addProtocol().
  const Json::Value& protocols = object["protocols"];
  if (protocols.isObject())
    for (const std::string& name : protocols.getMemberNames())
      server.addProtocol(ServerProtocol(transportTypeOf(name), protocols[name].asUInt()));
  return server;
}

void Server::setTarget(const std::string& target) {
  target_ = boost::algorithm::to_lower_copy(
      checkedName(target, "Missing Host Name", "Host Name should not be longer than 128 characters",
                  "Host Name holds characters a host name cannot hold"));
}

void Server::addRelay(const std::string& relay) {
  relays_.push_back(checkedName(relay, "Missing Relay", "Relay Name too long (>128 characters",
                                "Relay Name holds characters a host name cannot hold"));
}

std::vector<ServerProtocol> Server::getProtocols(int32_t type) const {
  std::vector<ServerProtocol> matching;
  for (const ServerProtocol& protocol : protocols_)
    if (protocol.getType() == type) matching.push_back(protocol);
  return matching;
}

// Ports form the outer loop and relays the inner one. Ports 33001 and 33002 with relays r1 and r2
// give four URLs in the order r1:33001, r2:33001, r1:33002, r2:33002; without relays there are
// two, straight to the target.
std::string Server::buildUrlList(int32_t type) const {
  std::string list;
  auto append = [&list](const std::string& url) {
    if (!list.empty()) list += '|';
    list += url;
  };
  for (const ServerProtocol& protocol : getProtocols(type)) {
    if (relays_.empty()) append(buildUrl(target_, protocol, ""));
    for (const std::string& relay : relays_) append(buildUrl(target_, protocol, relay));
  }
  return list;
}

std::string buildUrl(const std::string& target, const ServerProtocol& protocol,
                     const std::string& relay) {
  std::string url = transportScheme(protocol.getType()) + target;
  // Appended piece by piece: GCC 12 misreads "x" + text as an overlapping copy.
  if (!relay.empty()) url.append("@").append(relay);
  // 65979 is 65536 + 443 and becomes 443; 65536 becomes 0 and the URL carries no port.
  const uint32_t port = protocol.getPort() & 0xFFFF;
  if (port != 0) url.append(":").append(std::to_string(port));
  return url;
}

std::vector<Server> parseServers(const std::string& text) {
  Json::Value root;
  std::vector<Server> servers;
  // The caller cannot tell text that is not JSON from an empty array: both give an empty list.
  if (!json_forms::parse(text, root, {.failIfExtra = true})) return servers;
  if (root.isArray()) {
    for (const Json::Value& entry : root) parseServerEntry(entry, servers);
  } else {
    parseServerEntry(root, servers);
  }
  return servers;
}

std::string serversToJson(const std::vector<Server>& servers) {
  Json::Value array(Json::arrayValue);
  for (const Server& server : servers) {
    Json::Value object(Json::objectValue);
    object["target"] = server.getTarget();
    // Escaped line ends become real ones here, so the text written can differ from what
    // getCaCert() returns.
    object["caCert"] = normalizeCertificate(server.getCaCert());
    Json::Value protocols(Json::objectValue);
    for (const ServerProtocol& protocol : server.getAllProtocols()) {
      // A type outside the three has no name the reader would take back.
      const std::string name = transportName(protocol.getType());
      // The name is the key, so of several entries with one type only the last port is written.
      if (!name.empty()) protocols[name] = protocol.getPort() & 0xFFFF;
    }
    object["protocols"] = protocols;
    Json::Value relays(Json::arrayValue);
    for (const std::string& relay : server.getRelays()) relays.append(relay);
    object["relays"] = relays;
    array.append(object);
  }
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, array);
}

}  // namespace Brevanto::Dvt
