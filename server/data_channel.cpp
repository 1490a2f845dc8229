// The agent's data channel, seen from the server. Every element is a 4-byte
// header (type, stream, big-endian payload length) and its payload; text
// payloads end with a NUL counted in the length. This file takes the channel
// and starts the direction its transfer names; what an upload and a download
// send and answer, element by element, is described at the top of
// data_channel_upload.cpp and data_channel_download.cpp.
//
// A resume: files above 1000000 bytes whose descriptor allows it keep their
// work file and a checkpoint "#chkpt_file#<name>" (size, modification time,
// inode, device and spare value of the source's descriptor). A new transfer
// of the same source file offers the work file's size as the resume offset,
// with the SHA-1 of the last at most 1000000 bytes before it (response version
// 2). The other side checks such blocks the same way.
//
// Any element that breaks this order, an element longer than a buffer's
// payload area or a stream other than 0 and 1 ends the data channel.

#include "server/data_channel.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/logger.h"
#include "server/data_ports.h"
#include "server/data_transfer.h"
#include "server/next_stage.h"
#include "server/peer_channel.h"
#include "server/server_identity.h"

namespace brevanto::server {

namespace {

using data_channel_detail::Clock;
using data_channel_detail::leading_number;
using data_channel_detail::run_download_source;
using data_channel_detail::run_upload_target;

// The line that shows a UDP data channel's key, inside TLS.
constexpr std::string_view kKeyLine = "data_channel_key ";

// "launching execution interface", a close alert, "reinitializeSSL" and a new
// handshake, as on the control channel; mode "off" has no TLS to renew.
bool start(PeerChannel& peer, const LogonResult& logon, const ServerIdentity& identity,
           Clock::time_point deadline) {
  auto log = logger::getLogger("DataChannel");
  if (logon.mode != EncryptionMode::off) {
    if (!peer.send("launching execution interface\n", deadline)) return false;
    peer.end_tls(deadline);
    if (!peer.send("reinitializeSSL\n", deadline)) return false;
    if (peer.has_buffered()) {
      log->warn(peer.peer_name(), ": data sent before the TLS handshake");
      return false;
    }
    if (!peer.start_tls(identity.context(logon.mode), deadline)) {
      log->warn(peer.peer_name(), ": data channel TLS renewal failed: ", peer.last_error());
      return false;
    }
  }
  return peer.send("#data_channel_started\n", deadline);
}

}  // namespace

void serve_udp_data_channel(PeerChannel& channel, int port, const std::string& address_key,
                            const std::string& tag, DataPorts& ports,
                            const ServerIdentity& identity,
                            std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds idle_timeout) {
  auto log = logger::getLogger("DataChannel");
  // Still in the table: the mode decides the handshake; it is taken below,
  // once the key's second half has come.
  auto known = ports.udp_ticket(port, address_key, tag);
  if (!known) return;
  auto deadline = Clock::now() + std::min(connect_timeout, idle_timeout);
  if (!channel.send("#data_channel_connected\n", deadline)) return;
  if (known->mode() != EncryptionMode::off &&
      !channel.start_tls(identity.context(known->mode()), deadline)) {
    log->warn(channel.peer_name(),
              ": UDP data channel TLS handshake failed: ", channel.last_error());
    return;
  }
  std::string line, why = "no agent announced this UDP data channel";
  std::shared_ptr<TransferTicket> ticket;
  if (channel.read_line(line, deadline) == PeerChannel::Status::ok &&
      line.compare(0, kKeyLine.size(), kKeyLine) == 0)
    ticket = ports.claim_udp(port, address_key, tag, std::string_view(line).substr(kKeyLine.size()),
                             &why);
  if (!ticket) {
    log->warn(channel.peer_name(), ": UDP data channel refused: ", why);
    channel.send("xvq_pc: " + why + "\n", Clock::now() + connect_timeout);
    return;
  }
  if (!ticket->profile().transfer || !ticket->attach(channel.socket())) return;
  struct Detach {
    TransferTicket& ticket;
    ~Detach() { ticket.detach(); }
  } detach{*ticket};
  if (!channel.send("#data_channel_started\n", Clock::now() + idle_timeout)) return;
  log->info(channel.peer_name(), ": UDP data channel of ", ticket->user(), " started for ",
            ticket->profile().upload ? "an upload" : "a download");
  if (ticket->profile().upload)
    run_upload_target(channel, *ticket, idle_timeout);
  else
    run_download_source(channel, *ticket, idle_timeout);
}

void serve_data_channel(PeerChannel& channel, const LogonResult& logon,
                        const std::string& first_line, DataPorts& ports,
                        const ServerIdentity& identity, std::chrono::milliseconds idle_timeout) {
  auto log = logger::getLogger("DataChannel");
  std::string number = first_line.substr(first_line.find(' ') + 1);
  auto port = leading_number(number);
  std::string why = "malformed data channel request";
  std::shared_ptr<TransferTicket> ticket;
  if (port && std::to_string(*port) == number && *port <= INT32_MAX)
    ticket = ports.claim(static_cast<int>(*port), logon.user, &why);
  if (ticket && !ticket->profile().transfer) {
    why = "the transfer profile names no transfer";
    ticket = nullptr;
  }
  if (!ticket) {
    log->warn(channel.peer_name(), ": data channel of ", logon.user, " refused: ", why);
    channel.send("xvq_pc: " + why + "\n", Clock::now() + idle_timeout);
    return;
  }
  if (!ticket->attach(channel.socket())) return;  // the agent has already ended
  struct Detach {
    TransferTicket& ticket;
    ~Detach() { ticket.detach(); }
  } detach{*ticket};
  if (!start(channel, logon, identity, Clock::now() + idle_timeout)) return;
  log->info(channel.peer_name(), ": data channel of ", logon.user, " started for ",
            ticket->profile().upload ? "an upload" : "a download");
  if (ticket->profile().upload)
    run_upload_target(channel, *ticket, idle_timeout);
  else
    run_download_source(channel, *ticket, idle_timeout);
}

}  // namespace brevanto::server
