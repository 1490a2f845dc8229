#include "server/data_transfer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace brevanto::server::data_channel_detail {

namespace {
constexpr size_t kMaxKept = 64 * 1024;  // bytes a held link keeps before it sends
}  // namespace

std::string payload_text(const data_element& element) {
  const char* text = reinterpret_cast<const char*>(element.bytes + DATA_ELEMENT_HEADER_SIZE);
  return std::string(text, strnlen(text, static_cast<size_t>(element.payload_length)));
}

// A whole decimal number, optionally followed by a blank and more text.
std::optional<int64_t> leading_number(const std::string& text, std::string* rest) {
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

// ---- ElementLink ----

Status ElementLink::receive(data_element& element, Clock::time_point deadline,
                            PayloadPlace* place) {
  // Straight into the element: the header, then as much payload as it names.
  auto* bytes = reinterpret_cast<char*>(element.bytes);
  Status status = read_exact(bytes, DATA_ELEMENT_HEADER_SIZE, deadline);
  if (status != Status::ok) return status;
  size_t length = static_cast<size_t>(data_element_header_length(element.bytes));
  if (length > DATA_ELEMENT_PAYLOAD_MAX) return Status::too_long;
  char* payload = place ? place->payload_place(element, length) : nullptr;
  status = read_exact(payload ? payload : bytes + DATA_ELEMENT_HEADER_SIZE, length, deadline);
  if (status != Status::ok) return status;
  element.payload_length = static_cast<int>(length);
  return Status::ok;
}

Status ElementLink::read_exact(char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    size_t got = 0;
    Status status = peer_.read_into(data, size, got, deadline);
    if (status != Status::ok) return status;
    data += got;
    size -= got;
  }
  return Status::ok;
}

bool ElementLink::pending() { return peer_.readable_now(); }

bool ElementLink::send(data_element& element, int type, int stream) {
  data_element_finish(&element, type, stream, sequence_++);
  std::string_view bytes(reinterpret_cast<const char*>(element.bytes),
                         DATA_ELEMENT_HEADER_SIZE + static_cast<size_t>(element.payload_length));
  if (held_) {
    kept_.append(bytes);
    return kept_.size() < kMaxKept || flush_kept();
  }
  return peer_.send(bytes, Clock::now() + idle_timeout_);
}

bool ElementLink::release() {
  held_ = false;
  return flush_kept();
}

bool ElementLink::flush_kept() {
  if (kept_.empty()) return true;
  bool sent = peer_.send(kept_, Clock::now() + idle_timeout_);
  kept_.clear();
  return sent;
}

bool ElementLink::send_framed(std::string_view bytes, size_t elements) {
  sequence_ += static_cast<int>(elements);
  if (held_ && bytes.size() < kMaxKept) {
    kept_.append(bytes);
    return kept_.size() < kMaxKept || flush_kept();
  }
  return flush_kept() && peer_.send(bytes, Clock::now() + idle_timeout_);
}

// ---- DataTransfer ----

void DataTransfer::serve() {
  for (;;) {
    if (!receive_one(Clock::now() + idle_timeout_)) return;
  }
}

bool DataTransfer::handle_pending() {
  while (ok_ && link_.pending())
    if (!receive_one(Clock::now() + idle_timeout_)) return false;
  return ok_;
}

bool DataTransfer::receive_one(Clock::time_point deadline) {
  if (!ok_) return false;
  Status status = link_.receive(*in_, deadline, this);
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

bool DataTransfer::protocol_error(const std::string& what) {
  log_->warn(peer_.peer_name(), ": data channel of ", ticket_.user(), " ended: ", what);
  return ok_ = false;
}

bool DataTransfer::send_text(int type, int stream, const std::string& text) {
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

data_element* DataTransfer::provide(void* context, data_element* buffer, int request) {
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

void DataTransfer::fail(int64_t key) {
  failed_.insert(key);
  ticket_.set_failed(static_cast<int>(failed_.size()));
}

void DataTransfer::recover(int64_t key) {
  failed_.erase(key);
  ticket_.set_failed(static_cast<int>(failed_.size()));
}

bool DataTransfer::open_root() {
  root_ = open_user_folder(ticket_.user_folder());
  if (!root_) log_->error("cannot open the folder of ", ticket_.user(), ": ", errno_text(errno));
  return static_cast<bool>(root_);
}

bool DataTransfer::profile_folder(const std::string& name, std::vector<std::string>& components) {
  std::string fault;
  auto parts = split_name(name, &fault);
  if (!parts) {
    log_->warn(peer_.peer_name(), ": folder of the transfer profile refused: ", fault);
    return false;
  }
  components = std::move(*parts);
  return true;
}

}  // namespace brevanto::server::data_channel_detail
