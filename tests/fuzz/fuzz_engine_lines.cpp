// libFuzzer target for what the transfer server's agent sends an engine
// session: the lines of its control channel, read by the state the session's
// control channel is in, and the data elements of its data channel, put
// together from the bytes as they arrive and traced. Two sessions made once
// (an upload and a download, without channels) take every input; each input
// sets the states it starts from again.
//
// Input: the first byte picks the session (bit 0), the control channel's
// state (bits 1-2) and what the rest is: lines; data elements (bit 3), which
// with bit 5 the session also acts upon, from idle streams (a download's
// files go into a folder of a temporary folder, and nothing may appear
// beside it); bits 6-7 pick how the download names what it receives (a
// subfolder, a target file name, both or neither) for the files it asks
// for, "dir/a.txt", "b" and "not-there.txt", asked for again by each input; or a broker command (bit 4: the text of a "command: BROKERCMD "
// line, which the session's notification thread hands to the broker; here
// the input's own thread does). With data elements, bit 4 says the
// manifest's descriptor elements (type 32) hold their entries plain: the
// target compresses them as the peer would (one stream, flushed after each
// element), so that names and sizes inside can be made anew. The second
// byte picks how element bytes are cut into reads.
//
// Whatever the download accepts to receive (its lists of files to ask for
// and of files done) lies inside the destination folder, with a size of no
// less than 0, and its total of bytes to receive never goes below 0.
//
// A "data_channel_port: " line is passed over: it would open the data
// channel's connection to the server.

#include <dirent.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/runtime/msg.h"
#include "engine/runtime/prop_table.h"
#include "engine/session/broker.h"
#include "engine/session/channel.h"
#include "engine/session/control_messages.h"
#include "engine/session/element_processing.h"
#include "engine/session/file_list.h"
#include "engine/session/notify.h"
#include "engine/session/request_list.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_create.h"
#include "engine/session/session_record.h"
#include "engine/session/stream.h"
#include "engine/wire/data_element.h"
#include "engine/wire/file_item.h"
#include "engine/wire/manifest_element.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) abort();
}

// Formats every trace line, as a trace file would, and keeps nothing.
int format_trace(void* /*context*/, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return n;
}

void drop_record(void* /*user*/, unsigned int /*id*/, int /*severity*/, const char* text,
                 int length) {
  check(length >= 0 && text != nullptr);
}

struct Sessions {
  msg_system* messages = msg_system_open(1, this, drop_record, nullptr);
  session_sinks sinks{};
  channel_trace_sinks channel_traces{};
  client_context client{};
  prop_table* properties[2] = {prop_table_create(), prop_table_create()};
  session* sessions[2] = {};
  data_element_pool* pool = nullptr;
  std::string folder;
  std::string destination;

  Sessions() {
    check(messages != nullptr);
    folder = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
             std::string("/fuzz-engine-lines-XXXXXX");
    check(mkdtemp(folder.data()) != nullptr);
    destination = folder + "/target";
    check(mkdir(destination.c_str(), 0700) == 0);
    sinks.message = msg_emit;
    sinks.message_context = messages;
    sinks.trace = format_trace;
    sinks.milestone = format_trace;
    const char* modes[2] = {"send", "receive"};
    for (int i = 0; i < 2; ++i) {
      auto set = [&](const char* name, const char* value) {
        prop_set(properties[i], (std::string(PROP_ENGINE_PREFIX) + name).c_str(), value);
      };
      set("user", "alice");
      set("password", "alice-password");
      set("mode", modes[i]);
      set("transport", "tcp");
      set("agent_list", "agent.example.test");
      set("destination_dir", destination.c_str());
      sessions[i] = session_create(properties[i], "fuzz", &channel_traces, &sinks, &client);
      check(sessions[i] != nullptr);
      // The session's own buffers, as its data channel's set-up makes them.
      sessions[i]->pool = data_element_pool_create(4, 4, &sinks);
      check(sessions[i]->pool != nullptr);
    }
    pool = data_element_pool_create(1, 1, &sinks);
    check(pool != nullptr);
  }
  ~Sessions() {
    data_element_pool_free(pool);
    for (int i = 0; i < 2; ++i) {
      session_terminate(sessions[i]);
      prop_table_free(properties[i]);
    }
    msg_system_close(messages);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The files the download asks for, one a line, as the request names them.
constexpr char kRequested[] = "dir/a.txt\nb\nnot-there.txt";

// The download's request list made anew, named by the choice (bits 6-7).
void ask_again(session* s, int naming_choice) {
  auto set = [&](const char* name, const char* value) {
    prop_set(s->properties, (std::string(PROP_ENGINE_PREFIX) + name).c_str(), value);
  };
  set("files", kRequested);
  set("subfolder", naming_choice & 1 ? "in/sub" : "");
  set("target_file_name", naming_choice & 2 ? "named.bin" : "");
  target_naming naming = session_target_naming(s);
  session_lists_lock(s);
  request_list_free(&s->requests);
  check(session_build_request_list(&s->requests, &naming, 0) == 1);
  session_lists_unlock(s);
}

const int kControlStates[4] = {CONTROL_STATE_DISCONNECT_LAUNCH, CONTROL_STATE_AGENT_INIT_1,
                               CONTROL_STATE_AGENT_INIT_2, CONTROL_STATE_AGENT_ACTIVE};

// The states an input starts from: the transfer running, the agent's
// completion awaited once the control channel is active.
void start_from(session* s, int control_state) {
  session_control_lock(s);
  s->ended = 0;
  s->completion_code = 0;
  s->control_channel_state = control_state;
  s->data_channel_state = DATA_STATE_WAITING_STARTED;
  s->state = control_state == CONTROL_STATE_AGENT_ACTIVE ? SESSION_STATE_WAITING_SLAVE_COMPLETION
                                                         : SESSION_STATE_INITIALIZING;
  s->control_truncated = 0;
  session_control_unlock(s);
}

// Lines as the channel's reader hands them on: cut at a line end or a NUL,
// at most CHANNEL_LINE_SIZE bytes.
void control_lines(session* s, std::string_view input) {
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find_first_of(std::string_view("\r\n\0", 3), at);
    if (end == std::string_view::npos) end = input.size();
    std::string line(input.substr(at, std::min<size_t>(end - at, CHANNEL_LINE_SIZE)));
    at = end + 1;
    if (line.find("data_channel_port: ") != std::string::npos) continue;
    session_control_lock(s);
    control_channel_handle_line(s, line.c_str());
    session_control_unlock(s);
  }
}

// Whether the folder holds the destination and nothing else: a name from
// the peer never leads out of it.
bool only_destination(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool only = true;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != "target") only = false;
  }
  closedir(dir);
  return only;
}

// Streams idle again, with no file or manifest, and no file lists.
void streams_idle(session* s) {
  session_data_lock(s);
  for (session_stream& stream : s->streams)
    if (stream.current || stream.manifest || stream.state != STREAM_IDLE)
      stream_cleanup(&stream, 1);
  s->active_manifest_stream = -1;
  session_data_unlock(s);
  session_file_lists_free(s);
  session_control_lock(s);
  s->manifest_complete = 0;
  session_control_unlock(s);
}

// Compresses the payload of a descriptor element in place, as the next part
// of the peer's one stream; false when it no longer fits an element.
class PeerDeflater {
 public:
  PeerDeflater() { check(deflateInit(&stream_, 4) == Z_OK); }
  ~PeerDeflater() { deflateEnd(&stream_); }
  bool compress(data_element* e) {
    unsigned char* payload = e->bytes + DATA_ELEMENT_HEADER_SIZE;
    std::string plain(reinterpret_cast<char*>(payload), static_cast<size_t>(e->payload_length));
    stream_.next_in = reinterpret_cast<Bytef*>(plain.data());
    stream_.avail_in = static_cast<uInt>(plain.size());
    stream_.next_out = payload;
    stream_.avail_out = DATA_ELEMENT_PAYLOAD_MAX;
    if (deflate(&stream_, Z_SYNC_FLUSH) != Z_OK || stream_.avail_in != 0) return false;
    const int length = DATA_ELEMENT_PAYLOAD_MAX - static_cast<int>(stream_.avail_out);
    e->payload_length = length;
    be16_write(e->bytes + 2, static_cast<uint16_t>(length));
    return true;
  }

 private:
  z_stream stream_{};
};

// A name the download keeps stays in its destination once "." and ".." are read.
bool inside(const std::string& destination, const char* path) {
  if (!path || path[0] != '/') return false;
  const fs::path relative =
      fs::path(path).lexically_normal().lexically_relative(fs::path(destination));
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

bool kept_to_receive(const file_item* item) {
  return item->disposition == FILE_UNDECIDED || item->disposition == FILE_TRANSFER ||
         item->disposition == FILE_ATTRIBUTES || item->disposition == FILE_DONE;
}

// What the download accepted: every name inside its destination, every
// size at least 0, and a total of them that never went below 0 (a total that
// overflows stops the sanitizer's build at the addition).
void check_accepted(const Sessions& world, session* s) {
  auto accepted = [&](const file_item* item) {
    if (!kept_to_receive(item)) return;
    check(inside(world.destination, item->descriptor->path));
    check(item->descriptor->size >= 0);
  };
  session_data_lock(s);
  for (const session_stream& stream : s->streams)
    if (stream.current) accepted(stream.current);
  session_data_unlock(s);
  session_lists_lock(s);
  for (const file_item* list : {s->verify.head, s->send.head, s->completion.head, s->restart_head})
    for (const file_item* item = list; item; item = item->next) accepted(item);
  session_lists_unlock(s);
  session_stats_lock(s);
  check(s->stats.bytes_to_transfer >= 0);
  session_stats_unlock(s);
}

// Elements put together from reads of `piece` bytes, as the data channel's
// reader does, each traced once complete and handed to `s` when there is one.
void data_elements(Sessions& world, session* s, size_t piece, std::string_view input,
                   bool plain_manifest) {
  PeerDeflater deflater;
  data_element* e = data_element_get(world.pool, DATA_ELEMENT_INPUT, 0);
  check(e != nullptr);
  size_t at = 0;
  int sequence = 0;
  data_element_start_receive(e, ++sequence);
  while (at < input.size()) {
    size_t n = std::min<size_t>({piece, input.size() - at, static_cast<size_t>(e->remaining)});
    memcpy(e->cursor, input.data() + at, n);
    at += n;
    int result = data_element_received(e, static_cast<int>(n), &world.sinks);
    if (result == DATA_ELEMENT_BAD_LENGTH) break;
    if (result == DATA_ELEMENT_PARTIAL) continue;
    check(result == DATA_ELEMENT_COMPLETE);
    check(e->payload_length == data_element_length_field(e));
    check(e->payload_length <= DATA_ELEMENT_PAYLOAD_MAX);
    if (plain_manifest && data_element_type(e) == MANIFEST_TYPE_DESCRIPTORS &&
        !deflater.compress(e))
      break;
    data_element_trace(&world.sinks, e, DATA_ELEMENT_TRACE_RECEIVED);
    if (s) {
      session_data_lock(s);
      data_element_process(s, e);
      session_data_unlock(s);
    }
    data_element_start_receive(e, ++sequence);
  }
  data_element_release(world.pool, e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sessions world;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t piece = data[1] + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  session* s = world.sessions[mode & 1];
  start_from(s, kControlStates[(mode >> 1) & 3]);
  if (mode & 1) ask_again(s, mode >> 6);
  if (mode & 8) {
    if (!(mode & 32)) s = nullptr;
    if (s) {
      session_stats_lock(s);
      s->stats.bytes_to_transfer = 0;
      session_stats_unlock(s);
    }
    data_elements(world, s, piece, input, mode & 16);
    if (s) {
      if (s->direction == SESSION_RECEIVE) check_accepted(world, s);
      streams_idle(s);
      notifications_purge(s->notifications, s);
      check(only_destination(world.folder));
    }
    return 0;
  }
  if (mode & 16) {
    std::string text(input.substr(0, std::min(input.find('\0'), input.size())));
    broker_on_message(s, text.data(), &world.sinks);
  } else {
    control_lines(s, input);
  }
  // What the lines posted for the caller is dropped: the next input starts afresh.
  notifications_purge(s->notifications, s);
  return 0;
}
