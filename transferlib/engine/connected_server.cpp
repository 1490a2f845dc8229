/*
 * Copies the engine's connection record into strings and a protocol number held within the known
 * range, so the object stays usable after the record is gone. The constructor does all the
 * reading, and the other methods answer from the copies.
 */
#include "transferlib/engine/connected_server.h"

#include <cstring>

#include "engine/session/notify.h"
#include "engine/session/url_list.h"

namespace Brevanto::Dvt {
namespace {

// The record's names are NUL-padded but need not end in a NUL.
std::string fixedText(const char* field, size_t size) {
  // Looks no further than the field's size, so a name that fills the whole field ends at its last
  // byte.
  return std::string(field, strnlen(field, size));
}

}  // namespace

// A protocol outside 0 to 3 becomes unknown: a record with 7 is stored as 0.
ConnectedServer::ConnectedServer(const notification_protocol_connection& record)
    : protocol_(record.protocol >= unknown && record.protocol <= http ? record.protocol : unknown),
      server_(fixedText(record.server_name, sizeof record.server_name)) {
  // A relay address equal to the server name counts as a direct connection, which leaves relay_
  // empty.
  std::string relay = fixedText(record.relay_address, sizeof record.relay_address);
  if (relay != server_) relay_ = std::move(relay);
}

std::string ConnectedServer::getProtocolName() const { return url_protocol_name(protocol_); }

std::string ConnectedServer::getSchemeName() const {
  switch (protocol_) {
    case tcp: return "yzqtcp";
    case udp: return "yzqwan";
    case http: return "http";
    default: return "unknown";
  }
}

std::map<std::string, std::string> ConnectedServer::toAttributes() const {
  return {{"connected_server", server_}, {"used_relay", relay_}};
}

}  // namespace Brevanto::Dvt
