/*
 * Gives each settings object its own random client id, also when it is copied, while the other
 * settings carry over.
 */
#include "user/messaging/pub_nub_config.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace messaging {

std::string newUuid() {
  // One generator per thread, so concurrent calls share no state and need no lock.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

pub_nub_config::pub_nub_config(const pub_nub_config& other) { *this = other; }

// The fields are listed by hand because the id must differ; a field added to the struct must be
// added here too, or copies will lack it.
pub_nub_config& pub_nub_config::operator=(const pub_nub_config& other) {
  if (this == &other) return *this;
  serviceurl = other.serviceurl;
  pubkey = other.pubkey;
  subkey = other.subkey;
  signature = other.signature;
  channel = other.channel;
  auth = other.auth;
  maxsize = other.maxsize;
  usessl = other.usessl;
  heartbeat = other.heartbeat;
  uuid = newUuid();  // each copy is a client of its own
  appversion = other.appversion;
  encryptionmode = other.encryptionmode;
  encryptionkey = other.encryptionkey;
  return *this;
}

}  // namespace messaging
