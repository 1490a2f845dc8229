/*
 * Reads and discards whatever the logged-on peer sends, and returns at the first read that does
 * not succeed, which ends the stage's hold on the connection.
 */
#include "server/next_stage.h"

#include "foundation/logging/logger.h"
#include "server/peer_channel.h"

namespace brevanto::server {

HoldOpenStage::HoldOpenStage(std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout) {}

void HoldOpenStage::run(PeerChannel& channel, const LogonResult& logon) {
  auto log = logger::getLogger("HoldOpenStage");
  std::string ignored;
  PeerChannel::Status status;
  // The deadline is computed anew for each read, so arriving bytes restart the idle time: it
  // limits silence, not the connection's total length.
  while ((status = channel.read_some(ignored, PeerChannel::Clock::now() + idle_timeout_)) ==
         PeerChannel::Status::ok) {
    if (log->isEnabled(logger::DEBUG)) {
      log->debug(channel.peer_name(), ": ignoring ", ignored.size(), " bytes from ", logon.user);
    }
  }
  if (status == PeerChannel::Status::timed_out && log->isEnabled(logger::INFO)) {
    log->info(channel.peer_name(), ": closing the idle connection of ", logon.user);
  }
}

}  // namespace brevanto::server
