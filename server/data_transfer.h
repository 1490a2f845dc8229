#pragma once
// Private to the agent's data channel (server/data_channel*.cpp): what the
// upload and the download share. Elements travel through an ElementLink
// over the peer channel; DataTransfer receives them, hands each to its
// direction's handler and sends text elements and manifest elements back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/data_element.h"
#include "engine/wire/manifest_element.h"
#include "foundation/logging/logger.h"
#include "server/data_ports.h"
#include "server/peer_channel.h"
#include "server/user_storage.h"

namespace brevanto::server::data_channel_detail {

using Clock = PeerChannel::Clock;
using Status = PeerChannel::Status;

constexpr uint64_t kEndBlock = 1000000;
constexpr int kFlushLimit = 50;  // manifest entries between flushes
constexpr int kSha1 = 1;         // digest id of an end block
constexpr size_t kSha1Length = 20;

struct ItemFree {
  void operator()(file_item* item) const { file_item_free(item); }
};
using ItemPtr = std::unique_ptr<file_item, ItemFree>;

struct ContextFree {
  void operator()(manifest_context* context) const { manifest_context_free(context); }
};
using ContextPtr = std::unique_ptr<manifest_context, ContextFree>;

// A text element's payload, up to its NUL.
std::string payload_text(const data_element& element);
// A whole decimal number, optionally followed by a blank and more text.
std::optional<int64_t> leading_number(const std::string& text, std::string* rest = nullptr);
std::string errno_text(int error);
// SHA-1 of `length` bytes of the open file from `start`; false when they
// cannot all be read.
bool digest_range(int fd, uint64_t start, uint64_t length, unsigned char* out);
// The end block of a resume at `offset`: the last at most 1000000 bytes before it.
bool end_block_of(int fd, uint64_t offset, file_end_block& block);

// Where a received element's payload goes when not into the element: file
// data straight into the buffer it is written from, without a copy.
class PayloadPlace {
 public:
  // Room for the `length` bytes of the element whose header `header` holds,
  // or null for the element's own buffer.
  virtual char* payload_place(const data_element& header, size_t length) = 0;

 protected:
  ~PayloadPlace() = default;
};

// Elements over the channel: one in, one out, reused.
class ElementLink {
 public:
  ElementLink(PeerChannel& peer, std::chrono::milliseconds idle_timeout)
      : peer_(peer), idle_timeout_(idle_timeout) {}

  // ok: `element` holds the next element (its payload where `place` put it).
  // too_long: its length field is beyond a buffer's payload area.
  Status receive(data_element& element, Clock::time_point deadline, PayloadPlace* place = nullptr);

  // True when bytes of an element (or the end of the connection) can be had
  // at once.
  bool pending();

  bool send(data_element& element, int type, int stream);
  // While held, sent elements are kept and go out together (at release, or
  // once 64 KiB are kept): one write for a group's acknowledgements, or for
  // many small files, instead of one each. Large sends go out at once.
  void hold() { held_ = true; }
  bool release();
  // Sends what is kept and stays held: before the caller waits.
  bool flush_kept();
  // `elements` whole elements, framed by the caller, with one write.
  bool send_framed(std::string_view bytes, size_t elements);

 private:
  Status read_exact(char* data, size_t size, Clock::time_point deadline);

  PeerChannel& peer_;
  std::chrono::milliseconds idle_timeout_;
  int sequence_ = 0;
  bool held_ = false;
  std::string kept_;
};

// What both directions share: the channel, the user's folder, the elements.
class DataTransfer : public PayloadPlace {
 public:
  DataTransfer(PeerChannel& peer, TransferTicket& ticket, std::chrono::milliseconds idle_timeout)
      : peer_(peer),
        ticket_(ticket),
        idle_timeout_(idle_timeout),
        link_(peer, idle_timeout),
        in_(std::make_unique<data_element>()),
        out_(std::make_unique<data_element>()),
        manifest_out_(std::make_unique<data_element>()),
        log_(logger::getLogger("DataChannel")) {}
  virtual ~DataTransfer() = default;
  DataTransfer(const DataTransfer&) = delete;
  DataTransfer& operator=(const DataTransfer&) = delete;

 protected:
  // Receives and handles elements until the peer closes or something fails.
  void serve();

  // Handles what has arrived, without waiting; false when the channel is over.
  bool handle_pending();

  bool receive_one(Clock::time_point deadline);

  virtual bool handle(const data_element& element) = 0;

  char* payload_place(const data_element&, size_t) override { return nullptr; }

  bool protocol_error(const std::string& what);

  bool send_text(int type, int stream, const std::string& text);

  // The manifest codec's element provider: sends each element it fills on
  // stream 0 and hands the same buffer out again.
  static data_element* provide(void* context, data_element* buffer, int request);

  // Failed files by sequence (refused download names below 0).
  void fail(int64_t key);
  void recover(int64_t key);

  bool open_root();

  // A folder name of the profile as components; false (logged) when refused.
  bool profile_folder(const std::string& name, std::vector<std::string>& components);

  PeerChannel& peer_;
  TransferTicket& ticket_;
  std::chrono::milliseconds idle_timeout_;
  ElementLink link_;
  std::unique_ptr<data_element> in_;
  std::unique_ptr<data_element> out_;
  std::unique_ptr<data_element> manifest_out_;
  std::shared_ptr<logger::logger> log_;
  UniqueFd root_;
  ContextPtr manifest_;
  std::set<int64_t> failed_;
  bool ok_ = true;
};

// The two directions (data_channel_upload.cpp, data_channel_download.cpp):
// each runs until the channel ends.
void run_upload_target(PeerChannel& channel, TransferTicket& ticket,
                       std::chrono::milliseconds idle_timeout);
void run_download_source(PeerChannel& channel, TransferTicket& ticket,
                         std::chrono::milliseconds idle_timeout);

}  // namespace brevanto::server::data_channel_detail
