// The upload half of the agent's data channel (data_channel.cpp): the engine
// sends, UploadTarget stores the files in the user's folder.
// clang-format off
//   engine                              server
//   1 activate manifest    (stream 0)
//   32 descriptors ...     (stream 0)   33 responses ... (as descriptors are decided)
//   34 terminator          (stream 0)   33 last responses, 34 terminator (stream 0)
//   per file (stream 1):
//   15 "<seq> fast"                     work file "#work_file#<name>" opened
//   [6 "<offset>"]                      resume at the offered offset, or from 0
//   2 data ...                          written to the work file
//   3 "<bytes>"                         checked; once flushed and renamed over <name>
//                                       (in a group, see store_group.h): 16 "<bytes> <seq>"
//   4 "<seq> <reason>"                  25 "<seq>": the work file stays for a resume
//                                       when a checkpoint vouches for it (also
//                                       when the channel ends mid-file)
//                                       4 "<seq> <reason>" when storing fails
//   25 "<seq>", whenever it comes
// clang-format on
//
// When storing fails the file is given up here at once, but the engine has
// not heard of it yet: its data, location and terminator already on the way
// are dropped until it activates a file again, and its acknowledgement may
// come before or after them (it sends it from another thread than the file's
// data), even after the next file's activation. Neither costs the engine an
// attempt.
//
// A file is acknowledged only once it is on disk under its name, which
// happens in groups while the next files arrive: the engine goes on sending
// meanwhile and takes the acknowledgements in any order. A file that fails
// in its group is aborted then, after the engine has moved on; the engine
// takes it back from the files it awaits and may send it again.

#include "engine/runtime/fs.h"
#include "server/data_transfer.h"
#include "server/store_group.h"
#include "server/work_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brevanto::server::data_channel_detail {

namespace {

constexpr double kCheckpointMinimum = 1000000;  // smaller files always start from 0
// Files received and waiting for their group's flush: the channel stops
// reading when that many wait.
constexpr size_t kMaxStoring = 4096;

class UploadTarget : public DataTransfer {
 public:
  using DataTransfer::DataTransfer;

  void run() {
    umask_ = fs_umask();
    if (!open_root() || !profile_folder(ticket_.profile().target_directory, target_)) return;
    serve_storing();
    // The peer went (or the server stops). A peer that went may already be
    // followed by another transfer resuming the file from what its work file
    // holds: bytes received but not yet written are dropped, never written
    // later into a file that transfer may have finished and stored by then.
    writer_.drop();
    // A work file no checkpoint vouches for is worth nothing to anyone: it
    // goes, as at the engine's abort, rather than stay until that file is
    // sent here again, which may be never.
    if (state_ == State::receiving && !current_.directory && !resumable()) drop_own_work_files();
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
    int64_t size = 0;     // as the manifest describes it
    uint16_t mode = 0;    // the source's, as the manifest describes it
  };
  enum class State { idle, receiving };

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
      case ELEMENT_ABORT_ACK: return abort_acknowledged(payload_text(e));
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
    log_->info(peer_.peer_name(), ": the manifest of ", ticket_.user(), "'s upload ended after ",
               described_, " entries");
    return send_text(ELEMENT_MANIFEST_TERMINATOR, 0, "");
  }

  static int descriptor(void* context, file_item* raw) {
    ItemPtr item(raw);
    auto* self = static_cast<UploadTarget*>(context);
    if (item->disposition == FILE_SYNC_INFO) return 1;
    ++self->described_;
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
    p.size = static_cast<int64_t>(d.size);
    p.mode = d.mode;
    if (!p.directory && file_mode_type(d.mode) != FILE_MODE_REGULAR)
      return refuse(item, name, "neither a file nor a folder");
    std::shared_ptr<UniqueFd> folder = folder_at(p.folder);
    if (!folder) return refuse(item, name, "its folder cannot be made: " + errno_text(errno));
    struct stat st {};
    bool exists = ::fstatat(folder->get(), p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return refuse(item, name, errno_text(errno));
    if (p.directory) {
      if (exists && S_ISDIR(st.st_mode)) {
        item.disposition = FILE_SKIP;
        return;
      }
      if (exists) return refuse(item, name, "something else is stored under its name");
      mode_t mode = fs_received_mode(d.mode, 1, 0);  // the umask applies
      if (::mkdirat(folder->get(), p.leaf.c_str(), mode) != 0)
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
      offer_resume(item, folder->get(), p);
    }
    item.disposition = FILE_TRANSFER;
    pending_[item.sequence] = std::move(p);
  }

  // A valid checkpoint and work file give the resume offset; anything less
  // removes both, so a new attempt starts from an empty work file (without a
  // checkpoint no work file is worth anything: it is emptied when opened).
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
      ::unlinkat(folder, work.c_str(), 0);
    }
    ::unlinkat(folder, checkpoint.c_str(), 0);
  }

  bool activate(const std::string& text) {
    auto sequence = leading_number(text);
    auto found = sequence ? pending_.find(static_cast<uint32_t>(*sequence)) : pending_.end();
    if (found == pending_.end())
      return protocol_error("activation of a file not asked for: '" + text + "'");
    if (state_ == State::receiving) return protocol_error("activation while a file is received");
    discarding_ = false;
    current_sequence_ = found->first;
    current_ = std::move(found->second);
    pending_.erase(found);
    state_ = State::receiving;
    received_ = 0;
    start_ = 0;
    if (current_.directory) return true;
    // The same name still in a group: its work file must be renamed first.
    while (ok_ && storing_names_.count(shown(current_)) > 0)
      if (!wait_stored()) return false;
    open_work_file();
    // Out of descriptors: files waiting for their group hold their folders.
    while (ok_ && !work_ && (errno == EMFILE || errno == ENFILE) && store_.outstanding() > 0) {
      if (!wait_stored()) return false;
      open_work_file();
    }
    if (!work_)
      return store_failed("Unable to open work file for '" + shown(current_) +
                          "': " + errno_text(errno));
    if (current_.checkpoint && current_.offered == 0) write_checkpoint();
    // A resumable work file waits for the engine's "set location".
    needs_location_ = current_.offered > 0;
    if (!needs_location_) writer_.start(work_.get(), 0);
    return true;
  }

  // A folder below the user's folder, made when missing. Files of one folder
  // come one after another: the last one stays open.
  std::shared_ptr<UniqueFd> folder_at(const std::vector<std::string>& folder) {
    if (folder_cache_ && folder_cache_name_ == folder) return folder_cache_;
    folder_cache_.reset();
    UniqueFd opened = open_folder(root_.get(), folder, true);
    if (!opened) return nullptr;
    folder_cache_ = std::make_shared<UniqueFd>(std::move(opened));
    folder_cache_name_ = folder;
    return folder_cache_;
  }

  // The work file: a new one unless it is resumed, so that a transfer of the
  // file that went before and still holds the old one never writes into it.
  void open_work_file() {
    folder_ = folder_at(current_.folder);
    if (!folder_) return;
    std::string work = kWorkMarker + current_.leaf;
    if (current_.offered == 0) ::unlinkat(folder_->get(), work.c_str(), 0);
    // O_NOFOLLOW: a link planted under the work name is never written through.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (current_.offered == 0 ? O_EXCL : 0);
    work_ = UniqueFd(::openat(folder_->get(), work.c_str(), flags, 0600));
  }

  void write_checkpoint() {
    std::string name = kCheckpointMarker + current_.leaf;
    UniqueFd fd(::openat(folder_->get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string& record = current_.checkpoint_record;
    if (!fd ||
        ::write(fd.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()))
      ::unlinkat(folder_->get(), name.c_str(), 0);
  }

  bool set_location(const std::string& text) {
    if (discarding_) return true;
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
      writer_.start(work_.get(), 0);
      return true;
    }
    if (*offset != current_.offered || ::lseek(work_.get(), *offset, SEEK_SET) != *offset)
      return store_failed("Unable to set the resume location for file '" + shown(current_) +
                          "': not the offset offered");
    start_ = *offset;
    writer_.start(work_.get(), start_);
    return true;
  }

  // Without a "set location" the file starts from 0. False when the file
  // failed meanwhile.
  bool located() {
    if (needs_location_ && !set_location("0")) return false;
    return state_ == State::receiving;
  }

  // File data of the file being received goes straight into the writer's
  // chunk; anything else into the element.
  char* payload_place(const data_element& header, size_t length) override {
    placed_ = false;
    if (data_element_type(&header) != ELEMENT_DATA || data_element_stream(&header) != 1 ||
        length == 0 || discarding_ || state_ != State::receiving || current_.directory ||
        needs_location_ || !work_)
      return nullptr;
    char* room = writer_.room(length);
    placed_ = room != nullptr;
    return room;
  }

  bool data(const data_element& e) {
    bool placed = placed_;
    placed_ = false;
    if (discarding_) return true;
    if (state_ != State::receiving || current_.directory)
      return protocol_error("file data outside a file");
    if (!located()) return ok_;
    size_t length = static_cast<size_t>(e.payload_length);
    if (!placed && length > 0) {
      char* room = writer_.room(length);
      if (!room && errno == ECANCELED) return ok_ = false;
      if (!room) return write_failed(errno);
      std::memcpy(room, e.bytes + DATA_ELEMENT_HEADER_SIZE, length);
    }
    writer_.add(length);
    if (int error = writer_.error()) return write_failed(error);
    received_ += e.payload_length;
    ticket_.add_received(e.payload_length);
    return true;
  }

  bool terminate(const std::string& text) {
    if (discarding_) return true;
    if (state_ != State::receiving) return protocol_error("a data terminator outside a file");
    auto bytes = leading_number(text);
    if (!bytes) return protocol_error("byte count '" + text + "'");
    if (!current_.directory && !located()) return ok_;
    if (!current_.directory) {
      int error = writer_.finish();
      if (error == ECANCELED) return ok_ = false;
      if (error != 0) return write_failed(error);
    }
    if (*bytes != received_)
      return store_failed("Byte count mismatch for file '" + shown(current_) + "', received " +
                          std::to_string(received_) + " instead of " + std::to_string(*bytes) +
                          ".");
    // A source that changed while it was read never lands under its name.
    if (!current_.directory && start_ + received_ != current_.size)
      return store_failed("Source file '" + shown(current_) +
                          "' changed while it was sent: " + std::to_string(start_ + received_) +
                          " bytes instead of " + std::to_string(current_.size));
    if (!current_.directory && store_.running()) return store_in_group();
    if (!current_.directory && !finish_file()) return ok_;
    state_ = State::idle;
    recover(current_sequence_);
    log_->info(peer_.peer_name(), ": stored '", shown(current_), "' for ", ticket_.user(),
               current_.directory ? "" : " (fsync)");
    return send_text(ELEMENT_FILE_COMPLETE, 1,
                     std::to_string(received_) + " " + std::to_string(current_sequence_));
  }

  // Hands the received work file to the group flush; it is acknowledged once
  // it is on disk under its name.
  bool store_in_group() {
    timespec times[2] = {{static_cast<time_t>(current_.access_time), 0},
                         {static_cast<time_t>(current_.modification_time), 0}};
    give_mode();
    if (::futimens(work_.get(), times) != 0)
      return store_failed("Error closing file '" + shown(current_) + "': " + errno_text(errno));
    StoreGroup::Job job;
    job.sequence = current_sequence_;
    job.bytes = received_;
    job.folder = std::move(folder_);
    work_ = UniqueFd();
    job.work_name = kWorkMarker + current_.leaf;
    job.leaf = current_.leaf;
    job.checkpoint = current_.checkpoint;
    job.shown = shown(current_);
    storing_names_.insert(job.shown);
    storing_[current_sequence_] = current_;
    store_.add(std::move(job));
    state_ = State::idle;
    while (ok_ && store_.outstanding() >= kMaxStoring)
      if (!wait_stored()) return false;
    return ok_;
  }

  // Receives until the channel ends, answering stored files as their groups
  // finish. While nothing has arrived, the data received so far is written
  // and groups are waited for.
  void serve_storing() {
    while (ok_) {
      if (!link_.pending()) {
        // A file whose last bytes are here waits for its terminator and is
        // written then, without a hand-over.
        if (state_ == State::receiving && start_ + received_ < current_.size) writer_.flush();
        if (!wait_input()) return;
        continue;
      }
      if (!receive_one(Clock::now() + idle_timeout_)) return;
      if (store_.has_done()) deliver_stored();
    }
  }

  // Until input arrives, a group is stored (delivered then) or a write of
  // the current file fails (aborted then); false when the channel is over.
  bool wait_input() {
    auto deadline = Clock::now() + idle_timeout_;
    for (;;) {
      pollfd fds[4] = {{peer_.socket(), POLLIN, 0},
                       {store_.wake_fd(), POLLIN, 0},
                       {writer_.wake_fd(), POLLIN, 0},
                       {peer_.stop_fd(), POLLIN, 0}};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      int n = ::poll(fds, peer_.stop_fd() >= 0 ? 4 : 3,
                     static_cast<int>(std::clamp<long long>(left, 0, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[3].revents & POLLIN)) return ok_ = false;
      if (fds[1].revents & POLLIN) return deliver_stored();
      if (fds[2].revents & POLLIN) {
        writer_.take_wake();
        int error = writer_.error();
        if (error != 0 && state_ == State::receiving && !current_.directory)
          return write_failed(error);
      }
      if (fds[0].revents != 0) return true;
      if (Clock::now() >= deadline) {
        log_->info(peer_.peer_name(), ": the data channel of ", ticket_.user(), " was silent");
        return ok_ = false;
      }
    }
  }

  // Until at least one group is stored, receiving nothing meanwhile.
  bool wait_stored() {
    pollfd fds[2] = {{store_.wake_fd(), POLLIN, 0}, {peer_.stop_fd(), POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, peer_.stop_fd() >= 0 ? 2 : 1, static_cast<int>(idle_timeout_.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (fds[1].revents & POLLIN)) return ok_ = false;
    return deliver_stored();
  }

  // Acknowledges the stored files of finished groups and aborts the failed
  // ones, all with one write.
  bool deliver_stored() {
    link_.hold();
    bool delivered = deliver_each(store_.take_done());
    if (!link_.release() && ok_) {
      log_->warn(peer_.peer_name(), ": sending on the data channel failed: ", peer_.last_error());
      ok_ = false;
    }
    return delivered && ok_;
  }

  bool deliver_each(std::vector<StoreGroup::Done> finished) {
    for (StoreGroup::Done& done : finished) {
      storing_names_.erase(storing_names_.find(done.shown));
      auto record = storing_.find(done.sequence);
      if (done.error.empty()) {
        if (record != storing_.end()) storing_.erase(record);
        recover(done.sequence);
        log_->info(peer_.peer_name(), ": stored '", done.shown, "' for ", ticket_.user(), " (",
                   done.flushed, ")");
        if (!send_text(ELEMENT_FILE_COMPLETE, 1,
                       std::to_string(done.bytes) + " " + std::to_string(done.sequence)))
          return false;
        continue;
      }
      log_->warn(peer_.peer_name(), ": ", done.error);
      fail(done.sequence);
      ticket_.add_received(-done.bytes);
      if (record != storing_.end()) {
        pending_[done.sequence] = std::move(record->second);  // the engine may send it again
        storing_.erase(record);
      }
      acks_due_.insert(done.sequence);
      if (!send_text(ELEMENT_ABORT, 1, std::to_string(done.sequence) + " " + done.error))
        return false;
    }
    return ok_;
  }

  // The received file leaves its privacy behind as it gets its name: the
  // source's mode, masked by the umask. A file system that takes no modes
  // keeps it private.
  void give_mode() {
    (void)::fchmod(work_.get(), static_cast<mode_t>(fs_received_mode(current_.mode, 0, umask_)));
  }

  // Flushes the work file, gives it the source's times and renames it over
  // the target in one step: a failure leaves the old target as it was.
  bool finish_file() {
    timespec times[2] = {{static_cast<time_t>(current_.access_time), 0},
                         {static_cast<time_t>(current_.modification_time), 0}};
    std::string work = kWorkMarker + current_.leaf;
    give_mode();
    if (::fsync(work_.get()) != 0 || ::futimens(work_.get(), times) != 0)
      return store_failed("Error closing file '" + shown(current_) + "': " + errno_text(errno));
    work_ = UniqueFd();
    if (::renameat(folder_->get(), work.c_str(), folder_->get(), current_.leaf.c_str()) != 0)
      return store_failed("Error renaming work file to '" + shown(current_) +
                          "': " + errno_text(errno));
    std::string checkpoint = kCheckpointMarker + current_.leaf;
    ::unlinkat(folder_->get(), checkpoint.c_str(), 0);
    folder_.reset();
    return true;
  }

  // Writing the work file failed. Without space (the disk, or the user's
  // quota, is full) the work file goes too: kept for a resume, it would hold
  // the space every other file of the transfer needs.
  bool write_failed(int error) {
    if ((error == ENOSPC || error == EDQUOT) && folder_) drop_work_files();
    return store_failed("Error writing work file for '" + shown(current_) +
                        "': " + errno_text(error));
  }

  // The file fails here: the engine is told, and what it still sends for the
  // file is dropped.
  bool store_failed(const std::string& why) {
    log_->warn(peer_.peer_name(), ": ", why);
    fail(current_sequence_);
    ticket_.add_received(-received_);
    received_ = 0;
    pending_[current_sequence_] = current_;  // the engine may send it again
    close_current();
    discarding_ = true;
    acks_due_.insert(current_sequence_);
    return send_text(ELEMENT_ABORT, 1, std::to_string(current_sequence_) + " " + why);
  }

  bool abort_acknowledged(const std::string& text) {
    auto sequence = leading_number(text);
    if (!sequence || acks_due_.erase(static_cast<uint32_t>(*sequence)) == 0)
      return protocol_error("an unrequested abort acknowledgement: '" + text + "'");
    return true;
  }

  bool source_abort(const std::string& text) {
    std::string reason;
    auto sequence = leading_number(text, &reason);
    bool current = state_ == State::receiving || discarding_;
    if (!sequence || !current || static_cast<uint32_t>(*sequence) != current_sequence_)
      return protocol_error("abort of a file not being received: '" + text + "'");
    log_->info(peer_.peer_name(), ": the engine aborted '", shown(current_), "': ", reason);
    fail(current_sequence_);
    if (state_ == State::receiving) {
      if (!current_.directory && !resumable()) drop_work_files();
      ticket_.add_received(-received_);
      received_ = 0;
      pending_[current_sequence_] = current_;
    }
    close_current();
    return send_text(ELEMENT_ABORT_ACK, 1, std::to_string(current_sequence_));
  }

  // Whether the current file's work file is worth keeping for a resume: only
  // a checkpoint vouches for it (a file of up to 1000000 bytes keeps none),
  // and only when something of the file is in it.
  bool resumable() const { return current_.checkpoint && (current_.offered > 0 || received_ > 0); }

  // The current file's work file and checkpoint go when the work name still
  // holds this channel's work file: a transfer that came after the engine
  // went (over UDP that is heard of only seconds later) may have made a new
  // one under it, which stays with its checkpoint.
  void drop_own_work_files() {
    writer_.drop();
    if (!work_ || !folder_) return;
    const std::string work = kWorkMarker + current_.leaf;
    switch (remove_own_side_file(folder_->get(), work, work_.get())) {
      case SideFileRemoval::removed:
        ::unlinkat(folder_->get(), (kCheckpointMarker + current_.leaf).c_str(), 0);
        break;
      case SideFileRemoval::failed:
        log_->warn(peer_.peer_name(), ": the work file of '", shown(current_),
                   "' could not be removed at the channel's end: ", std::strerror(errno));
        break;
      case SideFileRemoval::not_own:
      case SideFileRemoval::absent: break;
    }
    work_ = UniqueFd();
  }

  // The current file's work file and checkpoint go.
  void drop_work_files() {
    writer_.drop();
    work_ = UniqueFd();
    if (!folder_) return;
    ::unlinkat(folder_->get(), (kWorkMarker + current_.leaf).c_str(), 0);
    ::unlinkat(folder_->get(), (kCheckpointMarker + current_.leaf).c_str(), 0);
  }

  // The work file and checkpoint stay for a resume.
  void close_current() {
    writer_.close();
    work_ = UniqueFd();
    folder_.reset();
    state_ = State::idle;
  }

  std::vector<std::string> target_;
  unsigned umask_ = 077;
  std::map<uint32_t, Pending> pending_;
  std::map<uint32_t, Pending> storing_;     // files in a group, by sequence
  std::multiset<std::string> storing_names_;  // and their names
  // Last member: its destructor stores what is still queued while the
  // descriptors it holds are its own.
  StoreGroup store_;
  bool manifest_done_ = false;
  size_t described_ = 0;  // descriptors of the manifest so far
  State state_ = State::idle;
  // The current file failed here: what the engine still sends for it is dropped.
  bool discarding_ = false;
  std::set<uint32_t> acks_due_;  // files failed here whose abort the engine has not acknowledged
  uint32_t current_sequence_ = 0;
  Pending current_;
  std::shared_ptr<UniqueFd> folder_;  // of the current file
  std::shared_ptr<UniqueFd> folder_cache_;
  std::vector<std::string> folder_cache_name_;
  UniqueFd work_;
  int64_t received_ = 0;
  int64_t start_ = 0;  // where the current file's data began
  bool needs_location_ = false;
  bool placed_ = false;  // the payload of the element at hand went to writer_
  // After work_: files are written through it until it is dropped.
  WorkFileWriter writer_{peer_.stop_fd()};
};

}  // namespace

void run_upload_target(PeerChannel& channel, TransferTicket& ticket,
                       std::chrono::milliseconds idle_timeout) {
  UploadTarget(channel, ticket, idle_timeout).run();
}

}  // namespace brevanto::server::data_channel_detail
