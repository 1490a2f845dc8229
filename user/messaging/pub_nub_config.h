#pragma once
// The settings of one push-service channel: where the service is, which
// keys, channel and auth token to use, the presence heartbeat, the part size,
// the encryption and the client identity the requests carry. A copy draws a
// client id of its own, so the two channels of a session differ.

#include <cstdint>
#include <string>

namespace messaging {

// Names shared by the push-service code; those of the page's settings are
// in requests/messaging/provider_settings.h.
inline constexpr char kAppVersion[] = "appversion";
inline constexpr char kDefaultAppVersion[] = "0.0.0";
inline constexpr char kPresenceSuffix[] = "-pnpres";
// The service's usual presence time-out, used when the page gives none or
// one that cannot be used.
inline constexpr std::uint32_t kDefaultHeartbeat = 300;

// A new random version-4 UUID, canonical lower-case text.
std::string newUuid();

struct pub_nub_config {
  pub_nub_config() = default;
  pub_nub_config(const pub_nub_config& other);
  pub_nub_config& operator=(const pub_nub_config& other);

  std::string serviceurl = "ws://127.0.0.1:8088";
  std::string pubkey;
  std::string subkey;
  std::string signature = "0";
  std::string channel;
  std::string auth;
  std::uint32_t maxsize = 4294967295u;
  bool usessl = true;
  std::uint32_t heartbeat = 10;
  std::string uuid = newUuid();
  std::string appversion = kDefaultAppVersion;
  std::string encryptionmode;
  std::string encryptionkey;
};

}  // namespace messaging
