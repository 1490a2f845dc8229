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

// A UDP data channel whose transport connect named `port` and carried `tag`
// from `address_key`: it never logs on; it is told "#data_channel_connected",
// takes a TLS handshake in modes "high" and "none" (mode "off" has none),
// shows the second half of its key ("data_channel_key <hex>") within
// `connect_timeout` and then runs as above.
void serve_udp_data_channel(PeerChannel& channel, int port, const std::string& address_key,
                            const std::string& tag, DataPorts& ports,
                            const ServerIdentity& identity,
                            std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds idle_timeout);

void serve_data_channel(PeerChannel& channel, const LogonResult& logon,
                        const std::string& first_line, DataPorts& ports,
                        const ServerIdentity& identity, std::chrono::milliseconds idle_timeout);

}  // namespace brevanto::server
