#pragma once
// The data ports the agents have announced. An agent on a control channel
// announces a number of its own ("data_channel_port: <n>"); the engine opens
// its data channel to the same server, logs on and names that number
// ("agent_portconnect <n>"). Only a data channel of the same user may take
// the agent's transfer, and only one: a number nobody announced, another
// user's or one already taken is refused. The numbers are drawn at random,
// so one agent's number says nothing about another's.

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/encryption_mode.h"
#include "server/transfer_profile.h"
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

  // The data channel's socket while it runs; ending the agent shuts it down,
  // which ends the data channel's waits.
  bool attach(int socket);
  // A UDP data channel proves itself only by its address: the key of the
  // control channel's peer and its encryption mode, set before the port is announced.
  void set_peer(std::string address_key, EncryptionMode mode) {
    peer_key_ = std::move(address_key);
    mode_ = mode;
  }
  const std::string& peer_key() const { return peer_key_; }
  EncryptionMode mode() const { return mode_; }
  void detach();
  void end();

 private:
  std::string user_;
  std::string user_folder_;
  TransferProfile profile_;
  UniqueFd wake_;
  std::atomic<bool> done_{false};
  std::atomic<int> failed_{0};
  std::atomic<int64_t> received_{0};
  std::mutex mutex_;
  int socket_ = -1;
  bool ended_ = false;
  std::string peer_key_;
  EncryptionMode mode_ = EncryptionMode::high;
};

class DataPorts {
 public:
  // Numbers are drawn from low..high.
  explicit DataPorts(int low = 1, int high = INT32_MAX) : low_(low), high_(high) {}
  // A fresh number for the ticket, never `exclude`.
  int announce(std::shared_ptr<TransferTicket> ticket, int exclude = 0);
  bool has(int port);
  // The ticket of `port` for a UDP data channel from `address_key`, taken
  // from the table, or null with the reason in `why`.
  std::shared_ptr<TransferTicket> claim_from_peer(int port, const std::string& address_key,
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
