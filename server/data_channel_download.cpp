// The download half of the agent's data channel (data_channel.cpp):
// DownloadSource serves the files of the user's folder, the engine stores.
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

#include "server/data_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/pacer.h"

namespace brevanto::server::data_channel_detail {

namespace {

constexpr size_t kFileData = 64000;  // file bytes in one data element
// Data elements read with one system call and sent with one write: about
// 1 MiB, laid out as they go on the wire so nothing is copied to frame them.
constexpr size_t kBatch = 16;
constexpr size_t kSlot = DATA_ELEMENT_HEADER_SIZE + kFileData;
constexpr size_t kMaxNameLength = 1023;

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
    // Small files go out many to a write; nothing is kept back while waiting.
    for (size_t next = 0; ok_;) {
      link_.hold();
      while (ok_ && next < queue_.size()) send_file(queue_[next++]);
      if (!link_.release() && ok_) {
        log_->warn(peer_.peer_name(), ": sending on the data channel failed: ", peer_.last_error());
        ok_ = false;
      }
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
  // Names that are refused or missing are left out and count as failed; the
  // engine reports them.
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
      fail(-static_cast<int64_t>(++refused_));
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
    // Files of one folder go one after another: the last folder stays open.
    std::vector<std::string> folder(item.location.begin(), item.location.end() - 1);
    if (!parent_ || parent_name_ != folder) {
      parent_ = open_folder(root_.get(), folder, false);
      parent_name_ = parent_ ? folder : std::vector<std::string>{};
      if (!parent_) return UniqueFd();
    }
    return UniqueFd(
        ::openat(parent_.get(), item.location.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
    off_t position = 0;
    if (item.offset != 0 || item.reset) {
      position = ::lseek(fd.get(), item.offset, SEEK_SET);
      if (position < 0) position = ::lseek(fd.get(), 0, SEEK_SET);
      if (!send_text(ELEMENT_SET_LOCATION, 1, std::to_string(position))) return;
    }
    if (st.st_size > static_cast<off_t>(kFileData))
      ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t sent = 0;
    for (;;) {
      if (!handle_pending() || aborted_) return;
      // One element at a time while a bandwidth limit paces them.
      size_t slots = ticket_.bandwidth_limit() > 0 ? 1 : kBatch;
      ssize_t n = read_slots(fd.get(), position, slots);
      if (n < 0) {
        abort_file(item, "Error reading file '" + item.name + "': " + errno_text(errno));
        return;
      }
      if (n == 0) break;
      if (!pace(n)) return;
      if (!send_slots(static_cast<size_t>(n))) {
        ok_ = false;
        return;
      }
      position += n;
      sent += n;
      // A short read is the end of the file as it is now: no read for nothing.
      if (static_cast<size_t>(n) < slots * kFileData) break;
    }
    send_text(ELEMENT_DATA_TERMINATOR, 1, std::to_string(sent));
  }

  // Up to `slots` elements' worth of the file from `position`, each into the
  // payload of its slot: the bytes read, or -1 with errno.
  ssize_t read_slots(int fd, off_t position, size_t slots) {
    if (!batch_) batch_ = std::make_unique<unsigned char[]>(kBatch * kSlot);
    iovec parts[kBatch];
    for (size_t i = 0; i < slots; ++i)
      parts[i] = {batch_.get() + i * kSlot + DATA_ELEMENT_HEADER_SIZE, kFileData};
    ssize_t n;
    do {
      n = ::preadv(fd, parts, static_cast<int>(slots), position);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Frames the `bytes` read into the slots as data elements and sends them
  // with one write.
  bool send_slots(size_t bytes) {
    size_t elements = (bytes + kFileData - 1) / kFileData;
    for (size_t i = 0; i < elements; ++i) {
      size_t length = std::min(kFileData, bytes - i * kFileData);
      unsigned char* header = batch_.get() + i * kSlot;
      header[0] = ELEMENT_DATA;
      header[1] = 1;
      header[2] = static_cast<unsigned char>(length >> 8);
      header[3] = static_cast<unsigned char>(length & 0xff);
    }
    size_t total =
        (elements - 1) * kSlot + DATA_ELEMENT_HEADER_SIZE + bytes - (elements - 1) * kFileData;
    return link_.send_framed(std::string_view(reinterpret_cast<const char*>(batch_.get()), total),
                             elements);
  }

  // Holds the next `bytes` back until the engine's bandwidth allows them,
  // handling what it sends meanwhile; false when the channel ends or the
  // server stops. A new limit starts a new measure.
  bool pace(ssize_t bytes) {
    const int64_t limit = std::max<int64_t>(ticket_.bandwidth_limit(), 0);
    const int64_t now = time_mono_now_us();
    if (limit != pace_.limit) pacer_set_limit(&pace_, limit, now);
    const int64_t delay = pacer_count(&pace_, bytes, now);
    if (delay == 0) return true;
    const auto due = Clock::now() + std::chrono::microseconds(delay);
    if (!link_.flush_kept()) return ok_ = false;
    while (Clock::now() < due) {
      if (!handle_pending()) return false;
      if (PeerChannel::wait(peer_.socket(), POLLIN, peer_.stop_fd(), due) == Status::stopped)
        return ok_ = false;
    }
    return true;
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
    if (item.state == Outgoing::sent && !item.directory &&
        item.resent < ticket_.profile().retries) {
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
  std::unique_ptr<unsigned char[]> batch_;  // kBatch slots: header and file data each
  UniqueFd parent_;                         // the folder of the last file opened
  std::vector<std::string> parent_name_;
  size_t refused_ = 0;
  std::vector<Outgoing> items_;
  std::vector<uint32_t> queue_;
  size_t unsettled_ = 0;
  bool responses_done_ = false;
  uint32_t current_ = 0;
  bool aborted_ = false;
  pacer pace_{};  // counts the file data sent under the bandwidth limit
};

}  // namespace

void run_download_source(PeerChannel& channel, TransferTicket& ticket,
                         std::chrono::milliseconds idle_timeout) {
  DownloadSource(channel, ticket, idle_timeout).run();
}

}  // namespace brevanto::server::data_channel_detail
