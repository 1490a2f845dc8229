#pragma once
// The data ports the agents have announced. An agent on a control channel
// announces a number of its own ("data_channel_port: <n>"); the engine opens
// its data channel to the same server, logs on and names that number
// ("agent_portconnect <n>"). Only a data channel of the same user may take
// the agent's transfer, and only one: a number nobody announced, another
// user's or one already taken is refused. The numbers are drawn at random,
// so one agent's number says nothing about another's.
//
// A UDP data channel does not log on. Its agent also gives the engine a key
// of 32 random bytes over the control channel ("data_channel_key: <64 hex
// digits>"): its first half, as hex, is the connect tag of the data
// channel's transport connect, its second half the proof the engine sends
// inside TLS ("data_channel_key <32 hex digits>"). Only a peer at the
// control channel's address that knows both takes the transfer.

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/encryption_mode.h"
#include "server/transfer_profile.h"
#include "server/udp_send_settings.h"
#include "server/user_storage.h"

namespace brevanto::server {

// One transfer, shared by the agent on the control channel and its data channel.
class TransferTicket {
 public:
  TransferTicket(std::string user, std::string user_folder, TransferProfile profile);

  const std::string& user() const { return user_; }
  const std::string& user_folder() const { return user_folder_; }
  const TransferProfile& profile() const { return profile_; }

  // Readable once the data channel has moved every file.
  int done_fd() const { return wake_.get(); }
  bool done() const { return done_; }
  // Files that failed or were refused so far (a file sent again and stored
  // no longer counts).
  int failed() const { return failed_; }
  void set_failed(int count) { failed_ = count; }
  // File bytes stored in this attempt, as the agent's statistics report them;
  // a file that fails takes its bytes out again, since it may come once more.
  void add_received(int64_t bytes) { received_ += bytes; }
  int64_t received() const { return received_; }
  void mark_done();

  // The pace of a download's data in bytes per second, 0 none: the
  // profile's, until the engine sends another.
  int64_t bandwidth_limit() const { return bandwidth_limit_.load(); }
  void set_bandwidth_limit(int64_t bytes_per_second) { bandwidth_limit_.store(bytes_per_second); }

  // The data channel's socket while it runs; ending the agent shuts it down,
  // which ends the data channel's waits.
  bool attach(int socket);
  // What a UDP data channel must show: the address key of the control
  // channel's peer, its encryption mode and a fresh data channel key, set
  // before the port is announced. The key, as the agent announces it.
  const std::string& set_peer(std::string address_key, EncryptionMode mode);
  const std::string& peer_key() const { return peer_key_; }
  EncryptionMode mode() const { return mode_; }
  // How this server's side of a UDP data channel sends, set before the port
  // is announced.
  void set_udp_send(UdpSendSettings settings) { udp_send_ = std::move(settings); }
  const UdpSendSettings& udp_send() const { return udp_send_; }
  // The key's halves as hex: the transport connect's tag, the proof inside TLS.
  // Both empty while no key is set.
  std::string_view connect_tag() const {
    return std::string_view(data_key_).substr(0, kKeyHex / 2);
  }
  std::string_view proof() const {
    return data_key_.empty() ? std::string_view() : std::string_view(data_key_).substr(kKeyHex / 2);
  }
  static constexpr size_t kKeyHex = 64;
  void detach();
  void end();

 private:
  std::string user_;
  std::string user_folder_;
  TransferProfile profile_;
  UniqueFd wake_;
  std::atomic<bool> done_{false};
  std::atomic<int> failed_{0};
  std::atomic<int64_t> bandwidth_limit_{0};
  std::atomic<int64_t> received_{0};
  std::mutex mutex_;
  int socket_ = -1;
  bool ended_ = false;
  std::string peer_key_;
  EncryptionMode mode_ = EncryptionMode::high;
  std::string data_key_;
  UdpSendSettings udp_send_;
};

class DataPorts {
 public:
  // Numbers are drawn from low..high.
  explicit DataPorts(int low = 1, int high = INT32_MAX) : low_(low), high_(high) {}
  // A fresh number for the ticket, never `exclude`.
  int announce(std::shared_ptr<TransferTicket> ticket, int exclude = 0);
  // The ticket of `port` when a UDP data channel from `address_key` whose
  // transport connect carried `tag` may take it, left in the table; null
  // for an unknown number, another address or a wrong tag alike.
  std::shared_ptr<TransferTicket> udp_ticket(int port, const std::string& address_key,
                                             std::string_view tag);
  // The same ticket taken from the table once the channel showed `proof`
  // too, or null with the reason in `why`.
  std::shared_ptr<TransferTicket> claim_udp(int port, const std::string& address_key,
                                            std::string_view tag, std::string_view proof,
                                            std::string* why);
  void withdraw(int port);
  // The ticket of `port` for a data channel of `user`, taken from the table,
  // or null with the reason in `why`.
  std::shared_ptr<TransferTicket> claim(int port, const std::string& user, std::string* why);

 private:
  const int low_, high_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<TransferTicket>> tickets_;
};

}  // namespace brevanto::server
