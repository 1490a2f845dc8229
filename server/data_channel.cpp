// The agent's data channel, seen from the server. Every element is a 4-byte
// header (type, stream, big-endian payload length) and its payload; text
// payloads end with a NUL counted in the length.
//
// Upload (the engine sends, UploadTarget stores):
// clang-format off
//   engine                              server
//   1 activate manifest    (stream 0)
//   32 descriptors ...     (stream 0)   33 responses ... (as descriptors are decided)
//   34 terminator          (stream 0)   33 last responses, 34 terminator (stream 0)
//   per file (stream 1):
//   15 "<seq> fast"                     work file "#work_file#<name>" opened
//   [6 "<offset>"]                      resume at the offered offset, or from 0
//   2 data ...                          written to the work file
//   3 "<bytes>"                         checked, renamed over <name>; 16 "<bytes> <seq>"
//   4 "<seq> <reason>"                  25 "<seq>": the work file stays for a resume
//                                       4 "<seq> <reason>" when storing fails; 25 ends it
// clang-format on
//
// Download (DownloadSource serves, the engine stores):
// clang-format off
//   server                              engine
//   1, 32 descriptors ..., 34 (stream 0)
//                                       33 responses ..., 34 (stream 0)
//   per file asked for (stream 1):
//   15 "<seq> fast", [6 "<offset>"], 2 data ..., 3 "<bytes>"
//                                       16 "<bytes> <seq>", or 4 "<seq> <reason>" (answered 25)
// clang-format on
// An aborted file is sent again after the others, up to the profile's
// "retries" times, since the engine takes it again that often. Once every
// file sent is answered the agent sends "slave_done: 0" on the control
// channel.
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

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

#include "engine/wire/data_element.h"
#include "engine/wire/manifest_element.h"
#include "foundation/logger.h"
#include "server/data_ports.h"
#include "server/next_stage.h"
#include "server/peer_channel.h"
#include "server/server_identity.h"
#include "server/user_storage.h"

namespace brevanto::server {

namespace {

using Clock = PeerChannel::Clock;
using Status = PeerChannel::Status;

constexpr double kCheckpointMinimum = 1000000;  // smaller files always start from 0
constexpr uint64_t kEndBlock = 1000000;
constexpr size_t kFileData = 64000;  // file bytes in one data element
constexpr int kFlushLimit = 50;      // manifest entries between flushes
constexpr int kSha1 = 1;             // digest id of an end block
constexpr size_t kSha1Length = 20;
constexpr size_t kMaxNameLength = 1023;

struct ItemFree {
  void operator()(file_item* item) const { file_item_free(item); }
};
using ItemPtr = std::unique_ptr<file_item, ItemFree>;

struct ContextFree {
  void operator()(manifest_context* context) const { manifest_context_free(context); }
};
using ContextPtr = std::unique_ptr<manifest_context, ContextFree>;

std::string payload_text(const data_element& element) {
  const char* text = reinterpret_cast<const char*>(element.bytes + DATA_ELEMENT_HEADER_SIZE);
  return std::string(text, strnlen(text, static_cast<size_t>(element.payload_length)));
}

// A whole decimal number, optionally followed by a blank and more text.
std::optional<int64_t> leading_number(const std::string& text, std::string* rest = nullptr) {
  size_t end = text.find(' ');
  std::string digits = text.substr(0, end);
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  if (rest) *rest = end == std::string::npos ? "" : text.substr(end + 1);
  return std::stoll(digits);
}

std::string errno_text(int error) { return std::strerror(error); }

// SHA-1 of `length` bytes of the open file from `start`; false when they
// cannot all be read.
bool digest_range(int fd, uint64_t start, uint64_t length, unsigned char* out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
  std::vector<unsigned char> chunk(65536);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(start));
    if (n <= 0) return false;
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(n));
    start += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  unsigned int size = 0;
  return EVP_DigestFinal_ex(context.get(), out, &size) == 1 && size == kSha1Length;
}

// The end block of a resume at `offset`: the last at most 1000000 bytes before it.
bool end_block_of(int fd, uint64_t offset, file_end_block& block) {
  block = {};
  block.start = offset > kEndBlock ? offset - kEndBlock : 0;
  block.length = static_cast<uint32_t>(offset - block.start);
  block.digest_id = kSha1;
  return digest_range(fd, block.start, block.length, block.digest);
}

// Elements over the channel: one in, one out, reused.
class ElementLink {
 public:
  ElementLink(PeerChannel& peer, std::chrono::milliseconds idle_timeout)
      : peer_(peer), idle_timeout_(idle_timeout) {}

  // ok: `element` holds the next element. too_long: its length field is
  // beyond a buffer's payload area.
  Status receive(data_element& element, Clock::time_point deadline) {
    for (;;) {
      size_t have = input_.size() - used_;
      if (have >= DATA_ELEMENT_HEADER_SIZE) {
        auto* header = reinterpret_cast<const unsigned char*>(input_.data() + used_);
        size_t length = static_cast<size_t>(data_element_header_length(header));
        if (length > DATA_ELEMENT_PAYLOAD_MAX) return Status::too_long;
        if (have >= DATA_ELEMENT_HEADER_SIZE + length) {
          std::memcpy(element.bytes, header, DATA_ELEMENT_HEADER_SIZE + length);
          element.payload_length = static_cast<int>(length);
          used_ += DATA_ELEMENT_HEADER_SIZE + length;
          return Status::ok;
        }
      }
      input_.erase(0, used_);
      used_ = 0;
      std::string more;
      Status status = peer_.read_some(more, deadline);
      if (status != Status::ok) return status;
      input_ += more;
    }
  }

  // True when an element (or the end of the connection) can be had at once.
  bool pending() {
    size_t have = input_.size() - used_;
    if (have >= DATA_ELEMENT_HEADER_SIZE) {
      auto* header = reinterpret_cast<const unsigned char*>(input_.data() + used_);
      size_t length = static_cast<size_t>(data_element_header_length(header));
      if (length > DATA_ELEMENT_PAYLOAD_MAX || have >= DATA_ELEMENT_HEADER_SIZE + length)
        return true;
    }
    return peer_.readable_now();
  }

  bool send(data_element& element, int type, int stream) {
    data_element_finish(&element, type, stream, sequence_++);
    return peer_.send(
        std::string_view(reinterpret_cast<const char*>(element.bytes),
                         DATA_ELEMENT_HEADER_SIZE + static_cast<size_t>(element.payload_length)),
        Clock::now() + idle_timeout_);
  }

 private:
  PeerChannel& peer_;
  std::chrono::milliseconds idle_timeout_;
  std::string input_;
  size_t used_ = 0;
  int sequence_ = 0;
};

// What both directions share: the channel, the user's folder, the elements.
class DataTransfer {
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
  void serve() {
    for (;;) {
      if (!receive_one(Clock::now() + idle_timeout_)) return;
    }
  }

  // Handles what has arrived, without waiting; false when the channel is over.
  bool handle_pending() {
    while (ok_ && link_.pending())
      if (!receive_one(Clock::now() + idle_timeout_)) return false;
    return ok_;
  }

  bool receive_one(Clock::time_point deadline) {
    if (!ok_) return false;
    Status status = link_.receive(*in_, deadline);
    switch (status) {
      case Status::ok: break;
      case Status::end_of_file:
        log_->info(peer_.peer_name(), ": ", ticket_.user(), " closed the data channel");
        return ok_ = false;
      case Status::too_long:
        return protocol_error("an element longer than " + std::to_string(DATA_ELEMENT_PAYLOAD_MAX) +
                              " bytes");
      case Status::timed_out:
        log_->info(peer_.peer_name(), ": the data channel of ", ticket_.user(), " was silent");
        return ok_ = false;
      default: return ok_ = false;
    }
    int stream = data_element_stream(in_.get());
    if (stream > 1) return protocol_error("stream " + std::to_string(stream));
    if (!handle(*in_)) ok_ = false;
    return ok_;
  }

  virtual bool handle(const data_element& element) = 0;

  bool protocol_error(const std::string& what) {
    log_->warn(peer_.peer_name(), ": data channel of ", ticket_.user(), " ended: ", what);
    return ok_ = false;
  }

  bool send_text(int type, int stream, const std::string& text) {
    if (!ok_) return false;
    size_t length = text.empty() ? 0 : text.size() + 1;
    std::memcpy(out_->bytes + DATA_ELEMENT_HEADER_SIZE, text.c_str(), length);
    out_->payload_length = static_cast<int>(length);
    if (!link_.send(*out_, type, stream)) {
      log_->warn(peer_.peer_name(), ": sending on the data channel failed: ", peer_.last_error());
      ok_ = false;
    }
    return ok_;
  }

  // The manifest codec's element provider: sends each element it fills on
  // stream 0 and hands the same buffer out again.
  static data_element* provide(void* context, data_element* buffer, int request) {
    auto* self = static_cast<DataTransfer*>(context);
    if (buffer && (request != PROVIDER_LAST || buffer->payload_length > 0)) {
      if (!self->ok_ || !self->link_.send(*buffer, buffer->bytes[0], 0)) {
        self->ok_ = false;
        return nullptr;
      }
    }
    if (request == PROVIDER_LAST) return nullptr;
    return self->manifest_out_.get();
  }

  // Failed files by sequence (refused download names below 0).
  void fail(int64_t key) {
    failed_.insert(key);
    ticket_.set_failed(static_cast<int>(failed_.size()));
  }
  void recover(int64_t key) {
    failed_.erase(key);
    ticket_.set_failed(static_cast<int>(failed_.size()));
  }

  bool open_root() {
    root_ = open_user_folder(ticket_.user_folder());
    if (!root_) log_->error("cannot open the folder of ", ticket_.user(), ": ", errno_text(errno));
    return static_cast<bool>(root_);
  }

  // A folder name of the profile as components; false (logged) when refused.
  bool profile_folder(const std::string& name, std::vector<std::string>& components) {
    std::string fault;
    auto parts = split_name(name, &fault);
    if (!parts) {
      log_->warn(peer_.peer_name(), ": folder of the transfer profile refused: ", fault);
      return false;
    }
    components = std::move(*parts);
    return true;
  }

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

// ---- Upload: the engine sends, files are stored ----

class UploadTarget : public DataTransfer {
 public:
  using DataTransfer::DataTransfer;

  void run() {
    if (!open_root() || !profile_folder(ticket_.profile().target_directory, target_)) return;
    serve();
    close_current();
  }

 private:
  // A file answered "sendfile", until the engine activates it.
  struct Pending {
    std::vector<std::string> folder;  // from the user's folder
    std::string leaf;
    bool directory = false;
    int64_t access_time = 0;
    int64_t modification_time = 0;
    bool checkpoint = false;  // keeps a checkpoint while it is received
    std::string checkpoint_record;
    int64_t offered = 0;  // resume offset offered
  };
  enum class State { idle, receiving, waiting_ack };

  std::string shown(const Pending& p) const {
    return join_name(p.folder) + (p.folder.empty() ? "" : "/") + p.leaf;
  }

  static std::string checkpoint_record(const file_descriptor& d) {
    return std::to_string(static_cast<int64_t>(d.size)) + " " +
           std::to_string(d.modification_time) + " " +
           std::to_string(static_cast<int64_t>(d.inode)) + " " + std::to_string(d.device) + " " +
           std::to_string(d.spare) + "\n";
  }

  bool handle(const data_element& e) override {
    int type = data_element_type(&e);
    switch (type) {
      case ELEMENT_ACTIVATE_MANIFEST:
        if (manifest_ || manifest_done_) return protocol_error("a second manifest");
        manifest_.reset(manifest_context_create(nullptr, 0, kFlushLimit, MANIFEST_CHECK_FLUSHES));
        if (!manifest_) return protocol_error("no memory for a manifest");
        return true;
      case ELEMENT_MANIFEST_INFORMATION:
        if (!manifest_ || manifest_done_) return protocol_error("descriptors outside a manifest");
        if (manifest_decode_descriptors(manifest_.get(), &e, descriptor, this) != 0)
          return ok_ && protocol_error("a malformed manifest");
        return ok_;
      case ELEMENT_MANIFEST_TERMINATOR: return end_manifest();
      case ELEMENT_ACTIVATE_STREAM: return activate(payload_text(e));
      case ELEMENT_SET_LOCATION: return set_location(payload_text(e));
      case ELEMENT_DATA: return data(e);
      case ELEMENT_DATA_TERMINATOR: return terminate(payload_text(e));
      case ELEMENT_ABORT: return source_abort(payload_text(e));
      case ELEMENT_ABORT_ACK:
        if (state_ != State::waiting_ack)
          return protocol_error("an unrequested abort acknowledgement");
        close_current();
        return true;
      default: return true;  // keep-alives and notices
    }
  }

  bool end_manifest() {
    if (!manifest_ || manifest_done_)
      return protocol_error("a manifest terminator outside a manifest");
    if (manifest_decode_descriptors(manifest_.get(), nullptr, descriptor, this) != 0)
      return ok_ && protocol_error("a malformed manifest");
    if (manifest_encode_response(manifest_.get(), nullptr, provide, this) != 0) return false;
    manifest_done_ = true;
    manifest_.reset();
    return send_text(ELEMENT_MANIFEST_TERMINATOR, 0, "");
  }

  static int descriptor(void* context, file_item* raw) {
    ItemPtr item(raw);
    auto* self = static_cast<UploadTarget*>(context);
    if (item->disposition == FILE_SYNC_INFO) return 1;
    self->decide(*item);
    if (manifest_encode_response(self->manifest_.get(), item.get(), provide, self) != 0) return 0;
    return self->ok_ ? 1 : 0;
  }

  void refuse(file_item& item, const std::string& name, const std::string& why) {
    log_->warn(peer_.peer_name(), ": file '", name, "' of ", ticket_.user(), " refused: ", why);
    fail(item.sequence);
    item.disposition = FILE_ERROR;
  }

  // What to answer for one descriptor: transfer (with a resume offset and end
  // block where a checkpoint allows), skip, or refuse.
  void decide(file_item& item) {
    const file_descriptor& d = *item.descriptor;
    std::string name = d.path ? d.path : "";
    // A folder may be named "<folder>/.".
    bool directory = file_mode_type(d.mode) == FILE_MODE_DIR;
    if (directory && name.size() > 2 && name.compare(name.size() - 2, 2, "/.") == 0)
      name.resize(name.size() - 2);
    std::string fault;
    auto parts = split_name(name, &fault);
    if (!parts || parts->empty()) return refuse(item, name, parts ? "an empty name" : fault);
    Pending p;
    p.folder = target_;
    p.folder.insert(p.folder.end(), parts->begin(), parts->end() - 1);
    p.leaf = parts->back();
    p.directory = directory;
    p.access_time = d.access_time;
    p.modification_time = d.modification_time;
    if (!p.directory && file_mode_type(d.mode) != FILE_MODE_REGULAR)
      return refuse(item, name, "neither a file nor a folder");
    UniqueFd folder = open_folder(root_.get(), p.folder, true);
    if (!folder) return refuse(item, name, "its folder cannot be made: " + errno_text(errno));
    struct stat st {};
    bool exists = ::fstatat(folder.get(), p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return refuse(item, name, errno_text(errno));
    if (p.directory) {
      if (exists && S_ISDIR(st.st_mode)) {
        item.disposition = FILE_SKIP;
        return;
      }
      if (exists) return refuse(item, name, "something else is stored under its name");
      if (::mkdirat(folder.get(), p.leaf.c_str(), 0700) != 0)
        return refuse(item, name, "cannot make the folder: " + errno_text(errno));
    } else {
      if (exists && !S_ISREG(st.st_mode))
        return refuse(item, name, "a folder or link is stored under its name");
      if (exists && static_cast<double>(st.st_size) == d.size &&
          static_cast<int64_t>(st.st_mtime) == d.modification_time) {
        item.disposition = FILE_SKIP;
        return;
      }
      p.checkpoint = d.checkpoint_allowed && d.size > kCheckpointMinimum;
      p.checkpoint_record = checkpoint_record(d);
      offer_resume(item, folder.get(), p);
    }
    item.disposition = FILE_TRANSFER;
    pending_[item.sequence] = std::move(p);
  }

  // A valid checkpoint and work file give the resume offset; anything less
  // removes both, so a new attempt starts from an empty work file.
  void offer_resume(file_item& item, int folder, Pending& p) {
    std::string work = kWorkMarker + p.leaf;
    std::string checkpoint = kCheckpointMarker + p.leaf;
    item.checkpoint_offset = 0;
    if (p.checkpoint) {
      UniqueFd fd(::openat(folder, checkpoint.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      char record[256] = {};
      ssize_t n = fd ? ::read(fd.get(), record, sizeof record - 1) : -1;
      UniqueFd work_fd(::openat(folder, work.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (n > 0 && p.checkpoint_record == record && work_fd && ::fstat(work_fd.get(), &st) == 0 &&
          S_ISREG(st.st_mode) && st.st_size > 0 &&
          static_cast<double>(st.st_size) <= item.descriptor->size) {
        auto* block = static_cast<file_end_block*>(std::calloc(1, sizeof(file_end_block)));
        if (block && end_block_of(work_fd.get(), static_cast<uint64_t>(st.st_size), *block)) {
          item.end_block = block;
          item.checkpoint_offset = static_cast<double>(st.st_size);
          p.offered = st.st_size;
          log_->info(peer_.peer_name(), ": offering to resume '", shown(p), "' at ", st.st_size);
          return;
        }
        std::free(block);
      }
    }
    ::unlinkat(folder, work.c_str(), 0);
    ::unlinkat(folder, checkpoint.c_str(), 0);
  }

  bool activate(const std::string& text) {
    auto sequence = leading_number(text);
    auto found = sequence ? pending_.find(static_cast<uint32_t>(*sequence)) : pending_.end();
    if (found == pending_.end())
      return protocol_error("activation of a file not asked for: '" + text + "'");
    if (state_ == State::receiving) return protocol_error("activation while a file is received");
    if (state_ == State::waiting_ack) close_current();
    current_sequence_ = found->first;
    current_ = std::move(found->second);
    pending_.erase(found);
    state_ = State::receiving;
    received_ = 0;
    if (current_.directory) return true;
    folder_ = open_folder(root_.get(), current_.folder, true);
    if (folder_) {
      std::string work = kWorkMarker + current_.leaf;
      // O_NOFOLLOW: a link planted under the work name is never written through.
      work_ = UniqueFd(
          ::openat(folder_.get(), work.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!work_)
      return store_failed("Unable to open work file for '" + shown(current_) +
                          "': " + errno_text(errno));
    if (current_.offered == 0 && ::ftruncate(work_.get(), 0) != 0)
      return store_failed("Unable to empty work file for '" + shown(current_) +
                          "': " + errno_text(errno));
    if (current_.checkpoint && current_.offered == 0) write_checkpoint();
    // A resumable work file waits for the engine's "set location".
    needs_location_ = current_.offered > 0;
    return true;
  }

  void write_checkpoint() {
    std::string name = kCheckpointMarker + current_.leaf;
    UniqueFd fd(::openat(folder_.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string& record = current_.checkpoint_record;
    if (!fd ||
        ::write(fd.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()))
      ::unlinkat(folder_.get(), name.c_str(), 0);
  }

  bool set_location(const std::string& text) {
    if (state_ == State::waiting_ack) return true;
    if (state_ != State::receiving || current_.directory)
      return protocol_error("a resume location outside a file");
    auto offset = leading_number(text);
    if (!offset) return protocol_error("resume location '" + text + "'");
    needs_location_ = false;
    if (*offset == 0) {
      if (::ftruncate(work_.get(), 0) != 0 || ::lseek(work_.get(), 0, SEEK_SET) != 0)
        return store_failed("Unable to set the resume location for file '" + shown(current_) +
                            "': " + errno_text(errno));
      write_checkpoint();
      return true;
    }
    if (*offset != current_.offered || ::lseek(work_.get(), *offset, SEEK_SET) != *offset)
      return store_failed("Unable to set the resume location for file '" + shown(current_) +
                          "': not the offset offered");
    return true;
  }

  // Without a "set location" the file starts from 0. False when the file
  // failed meanwhile.
  bool located() {
    if (needs_location_ && !set_location("0")) return false;
    return state_ == State::receiving;
  }

  bool data(const data_element& e) {
    if (state_ == State::waiting_ack) return true;
    if (state_ != State::receiving || current_.directory)
      return protocol_error("file data outside a file");
    if (!located()) return ok_;
    const unsigned char* bytes = e.bytes + DATA_ELEMENT_HEADER_SIZE;
    size_t left = static_cast<size_t>(e.payload_length);
    while (left > 0) {
      ssize_t n = ::write(work_.get(), bytes, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return store_failed("Error writing work file for '" + shown(current_) +
                            "': " + errno_text(n < 0 ? errno : ENOSPC));
      bytes += n;
      left -= static_cast<size_t>(n);
    }
    received_ += e.payload_length;
    ticket_.add_received(e.payload_length);
    return true;
  }

  bool terminate(const std::string& text) {
    if (state_ == State::waiting_ack) {
      close_current();
      return true;
    }
    if (state_ != State::receiving) return protocol_error("a data terminator outside a file");
    auto bytes = leading_number(text);
    if (!bytes) return protocol_error("byte count '" + text + "'");
    if (!current_.directory && !located()) return ok_;
    if (*bytes != received_)
      return store_failed("Byte count mismatch for file '" + shown(current_) + "', received " +
                          std::to_string(received_) + " instead of " + std::to_string(*bytes) +
                          ".");
    if (!current_.directory && !finish_file()) return ok_;
    state_ = State::idle;
    recover(current_sequence_);
    log_->info(peer_.peer_name(), ": stored '", shown(current_), "' for ", ticket_.user());
    return send_text(ELEMENT_FILE_COMPLETE, 1,
                     std::to_string(received_) + " " + std::to_string(current_sequence_));
  }

  // Flushes the work file, gives it the source's times and renames it over
  // the target in one step: a failure leaves the old target as it was.
  bool finish_file() {
    timespec times[2] = {{static_cast<time_t>(current_.access_time), 0},
                         {static_cast<time_t>(current_.modification_time), 0}};
    std::string work = kWorkMarker + current_.leaf;
    if (::fsync(work_.get()) != 0 || ::futimens(work_.get(), times) != 0)
      return store_failed("Error closing file '" + shown(current_) + "': " + errno_text(errno));
    work_ = UniqueFd();
    if (::renameat(folder_.get(), work.c_str(), folder_.get(), current_.leaf.c_str()) != 0)
      return store_failed("Error renaming work file to '" + shown(current_) +
                          "': " + errno_text(errno));
    std::string checkpoint = kCheckpointMarker + current_.leaf;
    ::unlinkat(folder_.get(), checkpoint.c_str(), 0);
    folder_ = UniqueFd();
    return true;
  }

  // The file fails here: the engine is told and its acknowledgement awaited.
  bool store_failed(const std::string& why) {
    log_->warn(peer_.peer_name(), ": ", why);
    fail(current_sequence_);
    ticket_.add_received(-received_);
    received_ = 0;
    pending_[current_sequence_] = current_;  // the engine may send it again
    state_ = State::waiting_ack;
    return send_text(ELEMENT_ABORT, 1, std::to_string(current_sequence_) + " " + why);
  }

  bool source_abort(const std::string& text) {
    std::string reason;
    auto sequence = leading_number(text, &reason);
    if (!sequence || state_ == State::idle || static_cast<uint32_t>(*sequence) != current_sequence_)
      return protocol_error("abort of a file not being received: '" + text + "'");
    log_->info(peer_.peer_name(), ": the engine aborted '", shown(current_), "': ", reason);
    fail(current_sequence_);
    if (state_ == State::receiving) {
      ticket_.add_received(-received_);
      received_ = 0;
      pending_[current_sequence_] = current_;
    }
    close_current();
    return send_text(ELEMENT_ABORT_ACK, 1, std::to_string(current_sequence_));
  }

  // The work file and checkpoint stay for a resume.
  void close_current() {
    work_ = UniqueFd();
    folder_ = UniqueFd();
    state_ = State::idle;
  }

  std::vector<std::string> target_;
  std::map<uint32_t, Pending> pending_;
  bool manifest_done_ = false;
  State state_ = State::idle;
  uint32_t current_sequence_ = 0;
  Pending current_;
  UniqueFd folder_;
  UniqueFd work_;
  int64_t received_ = 0;
  bool needs_location_ = false;
};

// ---- Download: files are served, the engine stores ----

class DownloadSource : public DataTransfer {
 public:
  using DataTransfer::DataTransfer;

  void run() {
    if (!open_root() || !profile_folder(ticket_.profile().source_directory, source_)) return;
    for (const std::string& name : ticket_.profile().files) add_entry(name);
    if (!send_manifest()) return;
    // The engine answers every descriptor, then ends its responses.
    while (ok_ && !responses_done_)
      if (!receive_one(Clock::now() + idle_timeout_)) return;
    // A file the engine aborts joins the queue again while it retries.
    for (size_t next = 0; ok_;) {
      while (ok_ && next < queue_.size()) send_file(queue_[next++]);
      if (!ok_ || unsettled_ == 0) break;
      if (!receive_one(Clock::now() + idle_timeout_)) return;
    }
    if (!ok_) return;
    log_->info(peer_.peer_name(), ": every file of ", ticket_.user(), " sent");
    ticket_.mark_done();
    serve();
  }

 private:
  struct Outgoing {
    std::string name;                   // as the descriptor names it
    std::vector<std::string> location;  // from the user's folder
    bool directory = false;
    xvq_stat status{};
    enum { described, queued, sent, settled } state = described;
    int64_t offset = 0;
    bool reset = false;
    int resent = 0;  // times sent again after the engine aborted it
  };

  static xvq_stat status_of(const struct stat& st) {
    xvq_stat s{};
    s.mode = static_cast<uint16_t>(st.st_mode);
    s.links = static_cast<uint16_t>(st.st_nlink);
    s.device = static_cast<int32_t>(st.st_dev);
    s.inode = static_cast<double>(st.st_ino);
    s.size = static_cast<double>(st.st_size);
    s.access_time = st.st_atime;
    s.modification_time = st.st_mtime;
    s.change_time = st.st_ctime;
    s.user_id = st.st_uid;
    s.group_id = st.st_gid;
    return s;
  }

  // One name of the request: a file, or a folder with everything below it.
  // Names that are refused or missing are left out; the engine reports them.
  void add_entry(const std::string& name) {
    std::string fault;
    auto parts = split_name(name, &fault);
    if (!parts || parts->empty()) {
      log_->warn(peer_.peer_name(), ": name '", name, "' asked by ", ticket_.user(),
                 " refused: ", parts ? "an empty name" : fault);
      fail(-static_cast<int64_t>(++refused_));
      return;
    }
    std::vector<std::string> location = source_;
    location.insert(location.end(), parts->begin(), parts->end());
    std::vector<std::string> folder(location.begin(), location.end() - 1);
    UniqueFd parent = open_folder(root_.get(), folder, false);
    struct stat st {};
    if (!parent ||
        ::fstatat(parent.get(), location.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log_->info(peer_.peer_name(), ": '", name, "' asked by ", ticket_.user(), " is not stored");
      return;
    }
    add(join_name(*parts), location, st);
  }

  void add(const std::string& name, const std::vector<std::string>& location,
           const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;  // links and specials stay
    if (name.size() > kMaxNameLength) return;
    Outgoing item;
    item.name = name;
    item.location = location;
    item.directory = S_ISDIR(st.st_mode);
    item.status = status_of(st);
    items_.push_back(std::move(item));
    if (S_ISDIR(st.st_mode)) walk(name, location);
  }

  void walk(const std::string& name, const std::vector<std::string>& location) {
    UniqueFd folder = open_folder(root_.get(), location, false);
    if (!folder) return;
    int listing = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string child = entry->d_name;
      std::string fault;
      if (child == "." || child == ".." || !split_name(child, &fault)) continue;
      names.push_back(child);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& child : names) {
      struct stat st {};
      if (::fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      auto below = location;
      below.push_back(child);
      add(name + "/" + child, below, st);
    }
  }

  bool send_manifest() {
    manifest_.reset(manifest_context_create(nullptr, 0, kFlushLimit, 0));
    if (!manifest_) return protocol_error("no memory for a manifest");
    if (!send_text(ELEMENT_ACTIVATE_MANIFEST, 0, "")) return false;
    for (size_t i = 0; i < items_.size(); i++) {
      ItemPtr item(
          file_item_new(items_[i].name.c_str(), static_cast<uint32_t>(i), &items_[i].status));
      if (!item) return protocol_error("no memory for a manifest entry");
      item->descriptor->checkpoint_allowed = items_[i].directory ? 0 : 1;
      if (manifest_encode_descriptor(manifest_.get(), item.get(), provide, this) != 0) return false;
      if (!handle_pending()) return false;
    }
    if (manifest_encode_descriptor(manifest_.get(), nullptr, provide, this) != 0) return false;
    log_->info(peer_.peer_name(), ": manifest of ", items_.size(), " entries sent to ",
               ticket_.user());
    return send_text(ELEMENT_MANIFEST_TERMINATOR, 0, "");
  }

  bool handle(const data_element& e) override {
    switch (data_element_type(&e)) {
      case ELEMENT_MANIFEST_RESPONSE:
        if (!manifest_ || responses_done_) return protocol_error("responses outside a manifest");
        if (manifest_decode_responses(manifest_.get(), &e, response, this) != 0)
          return ok_ && protocol_error("malformed manifest responses");
        return ok_;
      case ELEMENT_MANIFEST_TERMINATOR:
        if (!manifest_ || responses_done_)
          return protocol_error("a manifest terminator outside a manifest");
        if (manifest_decode_responses(manifest_.get(), nullptr, response, this) != 0)
          return ok_ && protocol_error("malformed manifest responses");
        manifest_.reset();
        responses_done_ = true;
        return true;
      case ELEMENT_FILE_COMPLETE: return completed(payload_text(e));
      case ELEMENT_FILE_SKIP:
      case ELEMENT_FILE_SKIP_ERROR: return settle_text(payload_text(e), false);
      case ELEMENT_ABORT: return target_abort(payload_text(e));
      case ELEMENT_ABORT_ACK: return true;  // our own abort has ended its file
      default: return true;
    }
  }

  static int response(void* context, const manifest_response* r, int has_end_block, int) {
    auto* self = static_cast<DownloadSource*>(context);
    return self->take_response(*r, has_end_block != 0) ? 1 : 0;
  }

  bool take_response(const manifest_response& r, bool has_end_block) {
    if (r.sequence >= items_.size() || items_[r.sequence].state != Outgoing::described)
      return protocol_error("a response for file " + std::to_string(r.sequence) + " not described");
    Outgoing& item = items_[r.sequence];
    switch (r.code) {
      case MANIFEST_SENDFILE:
        item.state = Outgoing::queued;
        check_resume(item, r, has_end_block);
        queue_.push_back(r.sequence);
        unsettled_++;
        return true;
      case MANIFEST_SKIPFILE:
      case MANIFEST_SKIPFILE_ERROR:
      case MANIFEST_DONEFILE: item.state = Outgoing::settled; return true;
      default: return protocol_error("response code " + std::to_string(r.code));
    }
  }

  // A resume offset is taken only when the engine's end block matches the
  // same bytes here; otherwise the file starts again from 0.
  void check_resume(Outgoing& item, const manifest_response& r, bool has_end_block) {
    if (r.checkpoint_offset <= 0 || item.directory) return;
    item.reset = true;
    uint64_t offset = static_cast<uint64_t>(r.checkpoint_offset);
    if (offset > static_cast<uint64_t>(item.status.size)) return;
    if (has_end_block) {
      const file_end_block& b = r.end_block;
      if (b.digest_id != kSha1 || b.start + b.length != offset || b.length > kEndBlock) return;
      UniqueFd fd = open_item(item);
      unsigned char digest[EVP_MAX_MD_SIZE] = {};
      if (!fd || !digest_range(fd.get(), b.start, b.length, digest) ||
          std::memcmp(digest, b.digest, kSha1Length) != 0) {
        log_->info(peer_.peer_name(), ": end block of '", item.name, "' differs; sending it whole");
        return;
      }
    }
    item.reset = false;
    item.offset = static_cast<int64_t>(offset);
  }

  UniqueFd open_item(const Outgoing& item) {
    std::vector<std::string> folder(item.location.begin(), item.location.end() - 1);
    UniqueFd parent = open_folder(root_.get(), folder, false);
    if (!parent) return UniqueFd();
    return UniqueFd(
        ::openat(parent.get(), item.location.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }

  void send_file(uint32_t sequence) {
    Outgoing& item = items_[sequence];
    if (item.state != Outgoing::queued) return;  // aborted meanwhile
    item.state = Outgoing::sent;
    current_ = sequence;
    aborted_ = false;
    std::string seq = std::to_string(sequence);
    if (!send_text(ELEMENT_ACTIVATE_STREAM, 1, seq + " fast")) return;
    if (item.directory) {
      send_text(ELEMENT_DATA_TERMINATOR, 1, "0");
      return;
    }
    UniqueFd fd = open_item(item);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      abort_file(item, "Unable to open source file " + item.name + ": " + errno_text(errno));
      return;
    }
    if (item.offset != 0 || item.reset) {
      off_t position = ::lseek(fd.get(), item.offset, SEEK_SET);
      if (position < 0) position = ::lseek(fd.get(), 0, SEEK_SET);
      if (!send_text(ELEMENT_SET_LOCATION, 1, std::to_string(position))) return;
    }
    int64_t sent = 0;
    for (;;) {
      if (!handle_pending() || aborted_) return;
      ssize_t n = ::read(fd.get(), out_->bytes + DATA_ELEMENT_HEADER_SIZE, kFileData);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        abort_file(item, "Error reading file '" + item.name + "': " + errno_text(errno));
        return;
      }
      if (n == 0) break;
      out_->payload_length = static_cast<int>(n);
      if (!link_.send(*out_, ELEMENT_DATA, 1)) {
        ok_ = false;
        return;
      }
      sent += n;
    }
    send_text(ELEMENT_DATA_TERMINATOR, 1, std::to_string(sent));
  }

  void abort_file(Outgoing& item, const std::string& why) {
    log_->warn(peer_.peer_name(), ": ", why);
    settle(item, true);
    send_text(ELEMENT_ABORT, 1, std::to_string(current_) + " " + why);
  }

  void settle(Outgoing& item, bool failed) {
    if (item.state == Outgoing::settled) return;
    if (item.state == Outgoing::queued || item.state == Outgoing::sent) unsettled_--;
    item.state = Outgoing::settled;
    if (failed) fail(&item - items_.data());
  }

  bool completed(const std::string& text) {
    std::string rest;
    if (!leading_number(text, &rest)) return protocol_error("file complete '" + text + "'");
    return settle_text(rest, false);
  }

  bool settle_text(const std::string& text, bool failed) {
    auto sequence = leading_number(text);
    if (!sequence || static_cast<uint64_t>(*sequence) >= items_.size())
      return protocol_error("file sequence '" + text + "'");
    settle(items_[static_cast<size_t>(*sequence)], failed);
    return true;
  }

  bool target_abort(const std::string& text) {
    std::string reason;
    auto sequence = leading_number(text, &reason);
    if (!sequence || static_cast<uint64_t>(*sequence) >= items_.size())
      return protocol_error("abort '" + text + "'");
    Outgoing& item = items_[static_cast<size_t>(*sequence)];
    log_->info(peer_.peer_name(), ": ", ticket_.user(), " aborted '", item.name, "': ", reason);
    if (static_cast<uint32_t>(*sequence) == current_) aborted_ = true;
    if (item.state == Outgoing::sent && !item.directory && item.resent < ticket_.profile().retries) {
      // The engine takes the file again from the start, as often as it retries.
      item.resent++;
      item.state = Outgoing::queued;
      item.offset = 0;
      item.reset = false;
      queue_.push_back(static_cast<uint32_t>(*sequence));
    } else {
      settle(item, true);
    }
    return send_text(ELEMENT_ABORT_ACK, 1, std::to_string(*sequence));
  }

  std::vector<std::string> source_;
  size_t refused_ = 0;
  std::vector<Outgoing> items_;
  std::vector<uint32_t> queue_;
  size_t unsettled_ = 0;
  bool responses_done_ = false;
  uint32_t current_ = 0;
  bool aborted_ = false;
};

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

void serve_udp_data_channel(PeerChannel& channel, std::shared_ptr<TransferTicket> ticket,
                            const ServerIdentity& identity, std::chrono::milliseconds idle_timeout) {
  auto log = logger::getLogger("DataChannel");
  if (!ticket->profile().transfer || !ticket->attach(channel.socket())) return;
  struct Detach {
    TransferTicket& ticket;
    ~Detach() { ticket.detach(); }
  } detach{*ticket};
  auto deadline = Clock::now() + idle_timeout;
  if (!channel.send("#data_channel_connected\n", deadline)) return;
  if (ticket->mode() != EncryptionMode::off &&
      !channel.start_tls(identity.context(ticket->mode()), deadline)) {
    log->warn(channel.peer_name(), ": UDP data channel TLS handshake failed: ", channel.last_error());
    return;
  }
  if (!channel.send("#data_channel_started\n", deadline)) return;
  log->info(channel.peer_name(), ": UDP data channel of ", ticket->user(), " started for ",
            ticket->profile().upload ? "an upload" : "a download");
  if (ticket->profile().upload)
    UploadTarget(channel, *ticket, idle_timeout).run();
  else
    DownloadSource(channel, *ticket, idle_timeout).run();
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
    UploadTarget(channel, *ticket, idle_timeout).run();
  else
    DownloadSource(channel, *ticket, idle_timeout).run();
}

}  // namespace brevanto::server
