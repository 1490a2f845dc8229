#pragma once
// The agent's data channel: a logged-on connection whose first line is
// "agent_portconnect <port>". It takes the transfer of the agent that
// announced that port, renews TLS the way the engine's data channel expects,
// reports "#data_channel_started" and then moves the files as data elements:
// an upload is stored in the user's folder (UploadTarget), a download is served
// from it (DownloadSource). See data_channel_upload.cpp and
// data_channel_download.cpp for the element sequences.

#include <chrono>
#include <memory>
#include <string>

namespace brevanto::server {

class DataPorts;
class TransferTicket;
class PeerChannel;
class ServerIdentity;
struct LogonResult;

// A UDP data channel of the transfer `ticket`: it never logs on; it is told
// "#data_channel_connected", takes a TLS handshake in modes "high" and "none"
// (mode "off" has none) and then runs as above.
void serve_udp_data_channel(PeerChannel& channel, std::shared_ptr<TransferTicket> ticket,
                            const ServerIdentity& identity, std::chrono::milliseconds idle_timeout);

void serve_data_channel(PeerChannel& channel, const LogonResult& logon,
                        const std::string& first_line, DataPorts& ports,
                        const ServerIdentity& identity, std::chrono::milliseconds idle_timeout);

}  // namespace brevanto::server
