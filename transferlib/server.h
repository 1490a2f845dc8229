#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Brevanto::Dvt {

// One transport a server offers, in the servers JSON numbering.
class ServerProtocol {
 public:
  enum Type : int32_t { udp = 0, tcp = 1, http = 2 };

  ServerProtocol() = default;
  ServerProtocol(int32_t type, uint32_t port) : type_(type), port_(port) {}

  int32_t getType() const { return type_; }
  void setType(int32_t type) { type_ = type; }
  // Only the low 16 bits reach a URL; 0 leaves the port out.
  uint32_t getPort() const { return port_; }
  void setPort(uint32_t port) { port_ = port; }

 private:
  int32_t type_ = udp;
  uint32_t port_ = 0;
};

// "udp", "tcp", "http"; empty text for any other type.
std::string transportName(int32_t type);
// "yzqwan://", "yzqtcp://", "http://"; empty text for any other type.
std::string transportScheme(int32_t type);

// A transfer server as the servers JSON describes it: its host, the relays in
// front of it, its transports and the CA certificate its chain ends in.
class Server {
 public:
  static constexpr size_t kMaxNameLength = 128;

  // Throws ValidationException when "target" is missing or empty (callers
  // skip such entries), std::invalid_argument for a bad target or relay and
  // std::out_of_range for an unknown transport; jsoncpp's own errors for
  // members of the wrong kind pass through.
  static Server fromJson(const Json::Value& object);

  // Trimmed and lower-cased. Throws std::invalid_argument "Missing Host Name",
  // "Host Name should not be longer than 128 characters", or for characters a
  // host name cannot hold (they would change the engine's URL list).
  void setTarget(const std::string& target);
  const std::string& getTarget() const { return target_; }

  // Trimmed, case kept. Throws std::invalid_argument "Missing Relay",
  // "Relay Name too long (>128 characters", or for characters a host name
  // cannot hold.
  void addRelay(const std::string& relay);
  const std::vector<std::string>& getRelays() const { return relays_; }

  void addProtocol(const ServerProtocol& protocol) { protocols_.push_back(protocol); }
  // The entries of one type, in the order they were added.
  std::vector<ServerProtocol> getProtocols(int32_t type) const;
  const std::vector<ServerProtocol>& getAllProtocols() const { return protocols_; }

  // Kept exactly as given; normalizeCertificate prepares it for use.
  void setCaCert(const std::string& pem) { caCert_ = pem; }
  const std::string& getCaCert() const { return caCert_; }

  // This server's URLs for one transport, joined with "|": per entry of that
  // type one URL, or one per relay through each relay in order. Empty text
  // when the server has no entry of the type.
  std::string buildUrlList(int32_t type) const;

 private:
  std::string target_;
  std::vector<std::string> relays_;
  std::vector<ServerProtocol> protocols_;
  std::string caCert_;
};

// scheme, target, "@" relay when a relay is given, ":" port when the port's
// low 16 bits are not 0.
std::string buildUrl(const std::string& target, const ServerProtocol& protocol,
                     const std::string& relay);

// The servers JSON: an array of server objects, or one object. Text that is
// not JSON gives an empty list, entries without a target are skipped; the
// other errors of Server::fromJson pass through.
std::vector<Server> parseServers(const std::string& text);
// A compact JSON array, certificates normalised.
std::string serversToJson(const std::vector<Server>& servers);

}  // namespace Brevanto::Dvt
