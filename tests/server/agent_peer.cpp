/*
 * Plays the client side of a transfer against a running server, as shared steps for tests.
 * launch() logs on, starts an agent over the control channel and hands it a profile; the agent's
 * answer names the port that data_channel() then asks for on a second logged-on connection, and
 * start() does both. Over the data channel go elements, each a 4-byte header and a payload: for an
 * upload first the manifest, then the responses to it, then the file data. Manifest wraps the C
 * encoder and decoder and gathers what their callbacks deliver.
 */
#include "tests/server/agent_peer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {

namespace {

// What the server sends before the agent or data channel goes on: the
// launching line and, but in mode "off", a TLS renewal.
bool take_renewal(LogonClient& channel, const std::string& mode, const ServerAt& server) {
  // Stops at the first line that does not fit. The order matters: the old TLS session must be
  // ended before reinitializeSSL is read, because that line comes between the two sessions, and
  // only after it may the new handshake start.
  if (channel.read_line() != "launching execution interface\n") return false;
  if (mode == "off") return true;
  if (channel.read_line() != "") return false;  // the close alert
  channel.end_tls();
  if (channel.read_line() != "reinitializeSSL\n") return false;
  return channel.start_tls(mode, server.ca_file, "localhost");
}

}  // namespace

ServerAt::ServerAt(const TransferServerFixture& server)
    : port(server.port()), ca_file(server.ca_file()) {}

std::unique_ptr<LogonClient> logged_on(const ServerAt& server, const std::string& mode,
                                       const std::string& user) {
  auto channel = handshaken(server.port, server.ca_file, mode, server.source);
  EXPECT_EQ(channel->log_on(user, user + "-password", "os.name=Linux\\n"), "userdata-ok\n");
  return channel;
}

// Describes a push with the server, localhost, as the target, so it belongs with upload set to
// true in launch(). The folder is pasted unescaped, and tgt_user is alice whatever user logs on.
std::vector<std::string> upload_profile(const std::string& folder) {
  return {"file_transfer_type push",
          "package_name pqz_transfer",
          "check_type timesize>t",
          "src_node_list engine-host",
          "src_user \"me\"",
          "varvalue _src_names_cmd \"not applicable\"",
          "src_directory \"not applicable\"",
          "tgt_node_list localhost",
          "tgt_user \"alice\"",
          "tgt_directory \"" + folder + "\"",
          "varvalue additionalheaderinf \"client_type=qelt qelt_user=alice jobname=JHX_Upload "
          "pkgflow=push\" global",
          "varvalue target_directory \"" + folder + "\"",
          "retries 3",
          "varvalue session_id \"s1\""};
}

std::vector<std::string> udp_upload_profile(const std::string& folder) {
  std::vector<std::string> profile = upload_profile(folder);
  profile.push_back("udp_transfer yes");
  return profile;
}

std::vector<std::string> download_profile(const std::string& folder,
                                          const std::vector<std::string>& files) {
  std::string list;
  // The literal puts two backslashes and an n between the names, not a line break, which keeps the
  // list on one line of a profile that is sent line by line.
  for (const std::string& file : files) list += (list.empty() ? "" : "\\\\n") + file;
  return {"file_transfer_type pull",
          "package_name pqz_transfer",
          "check_type timesize>t",
          "src_node_list localhost",
          "src_user \"alice\"",
          "varvalue com.brevanto.interactivetransfer.engine.files \"" + list + "\"",
          "varvalue com.brevanto.interactivetransfer.engine.sdk_files \"" + list + "\"",
          "src_directory /",
          "tgt_node_list engine-host",
          "tgt_user \"me\"",
          "tgt_directory \"not applicable\"",
          "varvalue additionalheaderinf \"client_type=qelt qelt_user=alice jobname=JHX_Download "
          "pkgflow=pull\" global",
          "varvalue source_directory \"" + folder + "\"",
          "retries 3",
          "varvalue session_id \"s1\""};
}

Agent launch(const ServerAt& server, const std::string& mode, bool upload,
             const std::vector<std::string>& profile, const std::string& user,
             const std::vector<std::string>& variables, std::string* refusal) {
  return launch_over(logged_on(server, mode, user), server, mode, upload, profile, variables,
                     refusal);
}

// Takes over the logged-on control channel, which the returned agent keeps. If refusal is given,
// an answer to the profile other than the hostname line is stored there, newline included, and is
// no test failure; without it, it is one.
Agent launch_over(std::unique_ptr<LogonClient> control, const ServerAt& server,
                  const std::string& mode, bool upload, const std::vector<std::string>& profile,
                  const std::vector<std::string>& variables, std::string* refusal) {
  Agent agent;
  agent.control = std::move(control);
  LogonClient& c = *agent.control;
  std::string request;
  for (const std::string& variable : variables) request += variable + "\n";
  c.send(request + "execute xvq_file_agnt " + (upload ? "-target" : "-source") +
         " -sslauth serveronly -encryption " + mode + " -slave -streams 2 -cleanlogs\n");
  if (!take_renewal(c, mode, server) || c.read_line() != "#get_package\n") {
    ADD_FAILURE() << "the agent did not ask for the profile";
    return agent;
  }
  std::string lines;
  for (const std::string& line : profile) lines += line + "\n";
  c.send(lines + "End_Of_Transaction\n");
  std::string host = c.read_line();
  if (host != "hostname: localhost\n") {
    if (refusal)
      *refusal = host;
    else
      ADD_FAILURE() << "after the profile: " << host;
    return agent;
  }
  // Gives what stands between the name and the closing newline, or an empty string for another
  // line. With port 5001, the data_channel_port line has 24 characters; less 19 for the name and 1
  // for the newline, 4 are left.
  auto value = [](const std::string& line, const std::string& name) {
    return line.rfind(name, 0) == 0 ? line.substr(name.size(), line.size() - name.size() - 1)
                                    : std::string();
  };
  // Lines with other names are passed over. An empty read means the channel ended, and without the
  // check for it the loop would not stop.
  for (std::string line = c.read_line(); line != "#agent_started\n"; line = c.read_line()) {
    if (line.empty()) {
      ADD_FAILURE() << "the agent ended before it started";
      return agent;
    }
    if (auto port = value(line, "data_channel_port: "); !port.empty()) agent.port = std::stoi(port);
    if (auto key = value(line, "data_channel_key: "); !key.empty()) agent.data_key = key;
    if (auto port = value(line, "udp_session_port: "); !port.empty())
      agent.udp_port = std::stoi(port);
  }
  EXPECT_NE(agent.port, 0) << "no data channel port";
  return agent;
}

// Returns null on failure and puts the unexpected line into answer if the caller gave one, so a
// test can expect a refusal.
std::unique_ptr<LogonClient> data_channel(const ServerAt& server, const std::string& mode, int port,
                                          const std::string& user, std::string* answer) {
  auto channel = logged_on(server, mode, user);
  channel->send("agent_portconnect " + std::to_string(port) + "\n");
  bool renewed = true;
  // take_renewal() does not fit here: the first line is needed as the refusal to report, and in
  // mode off no launching line is expected before #data_channel_started.
  if (mode != "off") {
    std::string first = channel->read_line();
    if (first != "launching execution interface\n") {
      if (answer) *answer = first;
      return nullptr;
    }
    // The comma expression gives end_tls() its place in the chain: it runs only after the close
    // alert and before the next line is read. If a step fails, answer gets an empty string.
    renewed = channel->read_line() == "" && (channel->end_tls(), true) &&
              channel->read_line() == "reinitializeSSL\n" &&
              channel->start_tls(mode, server.ca_file, "localhost");
  }
  std::string started = renewed ? channel->read_line() : "";
  if (started != "#data_channel_started\n") {
    if (answer) *answer = started;
    return nullptr;
  }
  return channel;
}

// The length takes two bytes, high byte first, so a payload may have at most 65535 bytes. 64000,
// the piece size used for file data, goes as 250 and 0.
void send_element(LogonClient& channel, int type, int stream, const std::string& payload) {
  std::string header = {static_cast<char>(type), static_cast<char>(stream),
                        static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  channel.send(header + payload);
}

void send_text(LogonClient& channel, int type, int stream, const std::string& text) {
  send_element(channel, type, stream, text.empty() ? "" : text + std::string(1, '\0'));
}

// A channel that ends within the header gives an untouched Element, and one that ends within the
// payload gives type -1. The casts to unsigned char keep bytes from 128 up from turning negative
// in type and length.
Element read_element(LogonClient& channel) {
  Element element;
  std::string header = channel.read_bytes(4);
  if (header.size() < 4) return element;
  element.type = static_cast<unsigned char>(header[0]);
  element.stream = static_cast<unsigned char>(header[1]);
  size_t length = (static_cast<size_t>(static_cast<unsigned char>(header[2])) << 8) |
                  static_cast<unsigned char>(header[3]);
  element.payload = channel.read_bytes(length);
  if (element.payload.size() < length) element.type = -1;
  return element;
}

struct ManifestCallbacks {
  // Hands the encoder a buffer to fill. A filled one comes back here and is copied into made_
  // before the same buffer is given out again. At PROVIDER_LAST an empty buffer is dropped and
  // null returned.
  static data_element* collect(void* context, data_element* buffer, int request) {
    auto* m = static_cast<Manifest*>(context);
    if (buffer && (request != PROVIDER_LAST || buffer->payload_length > 0))
      m->made_.emplace_back(reinterpret_cast<char*>(buffer->bytes + DATA_ELEMENT_HEADER_SIZE),
                            static_cast<size_t>(buffer->payload_length));
    return request == PROVIDER_LAST ? nullptr : m->buffer_.get();
  }
  static int response(void* context, const manifest_response* r, int, int) {
    static_cast<Manifest*>(context)->responses.push_back(*r);
    return 1;
  }
  static int descriptor(void* context, file_item* item) {
    static_cast<Manifest*>(context)->descriptors.push_back({item->descriptor->path, item->sequence,
                                                            item->descriptor->size,
                                                            file_item_is_dir(item) != 0});
    file_item_free(item);
    return 1;
  }
};

Manifest::Manifest()
    : context_(manifest_context_create(nullptr, 0, 50, 0)),
      buffer_(std::make_unique<data_element>()) {}

Manifest::~Manifest() { manifest_context_free(context_); }

// A negative size stands for a directory, which is encoded with size 0 and never allows a
// checkpoint. Permissions of 0 mean the default, 0755 for a directory and 0644 for a file, so a
// 5-byte file gets mode 0100644.
void Manifest::describe(const std::string& name, uint32_t sequence, int64_t size, int64_t mtime,
                        bool checkpoint_allowed, unsigned permissions) {
  xvq_stat status{};
  if (permissions == 0) permissions = size < 0 ? 0755 : 0644;
  status.mode = static_cast<uint16_t>((size < 0 ? 0040000 : 0100000) | permissions);
  status.size = size < 0 ? 0 : static_cast<double>(size);
  status.access_time = mtime;
  status.modification_time = mtime;
  file_item* item = file_item_new(name.c_str(), sequence, &status);
  item->descriptor->checkpoint_allowed = checkpoint_allowed && size >= 0;
  EXPECT_EQ(manifest_encode_descriptor(context_, item, ManifestCallbacks::collect, this), 0);
  file_item_free(item);
}

void Manifest::respond(uint32_t sequence, int code, int64_t offset, const file_end_block* block) {
  // Tells finish() to close a response stream instead of a descriptor stream, so one Manifest
  // should not encode both.
  responding_ = true;
  file_item* item = file_item_new("response", sequence, nullptr);
  item->disposition = code == MANIFEST_SENDFILE   ? FILE_TRANSFER
                      : code == MANIFEST_SKIPFILE ? FILE_SKIP
                                                  : FILE_ERROR;
  item->checkpoint_offset = static_cast<double>(offset);
  if (block) {
    item->end_block = static_cast<file_end_block*>(malloc(sizeof *block));
    *item->end_block = *block;
  }
  EXPECT_EQ(manifest_encode_response(context_, item, ManifestCallbacks::collect, this), 0);
  file_item_free(item);
}

std::vector<std::string> Manifest::finish() {
  if (responding_)
    EXPECT_EQ(manifest_encode_response(context_, nullptr, ManifestCallbacks::collect, this), 0);
  else
    EXPECT_EQ(manifest_encode_descriptor(context_, nullptr, ManifestCallbacks::collect, this), 0);
  return take();
}

std::vector<std::string> Manifest::take() {
  std::vector<std::string> made;
  made.swap(made_);
  return made;
}

static std::unique_ptr<data_element> element_of(const std::string& payload) {
  auto element = std::make_unique<data_element>();
  std::memcpy(element->bytes + DATA_ELEMENT_HEADER_SIZE, payload.data(), payload.size());
  element->payload_length = static_cast<int>(payload.size());
  return element;
}

bool Manifest::decode_responses(const std::string& payload) {
  return manifest_decode_responses(context_, element_of(payload).get(), ManifestCallbacks::response,
                                   this) == 0;
}

bool Manifest::decode_descriptors(const std::string& payload) {
  return manifest_decode_descriptors(context_, element_of(payload).get(),
                                     ManifestCallbacks::descriptor, this) == 0;
}

bool Manifest::end_responses() {
  return manifest_decode_responses(context_, nullptr, ManifestCallbacks::response, this) == 0;
}

bool Manifest::end_descriptors() {
  return manifest_decode_descriptors(context_, nullptr, ManifestCallbacks::descriptor, this) == 0;
}

std::string pattern(size_t size, char seed) {
  std::string content(size, '\0');
  // Each byte is cut to 8 bits. i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so
  // byte 256 is seed + 1 where byte 0 is seed, and data put at a wrong offset can be told apart.
  for (size_t i = 0; i < size; i++) content[i] = static_cast<char>(seed + i * 7 + i / 251);
  return content;
}

Transfer start(const ServerAt& server, bool upload, const std::vector<std::string>& profile,
               const std::string& mode) {
  Transfer transfer{launch(server, mode, upload, profile), nullptr};
  // Port 0 means the launch failed; data then stays null, and the caller has to check for it.
  if (transfer.agent.port != 0) transfer.data = data_channel(server, mode, transfer.agent.port);
  return transfer;
}

std::string next_line(LogonClient& control) {
  std::string line;
  // An empty read, for an ended channel, does not match the prefix and so ends the loop.
  do line = control.read_line();
  while (line.rfind("stats_update:", 0) == 0);
  return line;
}

void send_manifest(LogonClient& data, Manifest& manifest) {
  send_text(data, ELEMENT_ACTIVATE_MANIFEST, 0, "");
  for (const std::string& payload : manifest.finish())
    send_element(data, ELEMENT_MANIFEST_INFORMATION, 0, payload);
  send_text(data, ELEMENT_MANIFEST_TERMINATOR, 0, "");
}

// Leaves a transfer in the middle, as no terminator follows the data. sent must not exceed the
// content's size and is rounded up to whole pieces: 100000 sends two of 64000 if the content is
// that long. False means the server did not ask for the file from offset 0.
bool send_file_start(LogonClient& data, const std::string& content, size_t sent) {
  Manifest manifest;
  manifest.describe("file", 0, static_cast<int64_t>(content.size()));
  send_manifest(data, manifest);
  const manifest_response asked = take_responses(data)[0];
  EXPECT_EQ(asked.code, MANIFEST_SENDFILE);
  EXPECT_EQ(asked.checkpoint_offset, 0);
  if (asked.code != MANIFEST_SENDFILE || asked.checkpoint_offset != 0) return false;
  send_text(data, ELEMENT_ACTIVATE_STREAM, 1, "0 fast");
  for (size_t at = 0; at < sent; at += 64000)
    send_element(data, ELEMENT_DATA, 1, content.substr(at, 64000));
  return true;
}

std::map<uint32_t, manifest_response> take_responses(LogonClient& data) {
  Manifest decoder;
  for (;;) {
    Element e = read_element(data);
    if (e.type == ELEMENT_MANIFEST_RESPONSE) {
      EXPECT_TRUE(decoder.decode_responses(e.payload));
      continue;
    }
    EXPECT_EQ(e.type, ELEMENT_MANIFEST_TERMINATOR);
    EXPECT_EQ(e.stream, 0);
    break;
  }
  EXPECT_TRUE(decoder.end_responses());
  std::map<uint32_t, manifest_response> by_sequence;
  for (const manifest_response& r : decoder.responses) by_sequence[r.sequence] = r;
  return by_sequence;
}

// A negative offset sends from the start without naming a location, while 0 names it. The
// terminator counts the bytes sent here, not the file's size: 200000 bytes from offset 64000 go as
// 64000, 64000 and 8000, with 136000 in the terminator.
void send_file(LogonClient& data, uint32_t sequence, const std::string& content, int64_t offset) {
  send_text(data, ELEMENT_ACTIVATE_STREAM, 1, std::to_string(sequence) + " fast");
  size_t from = 0;
  if (offset >= 0) {
    send_text(data, ELEMENT_SET_LOCATION, 1, std::to_string(offset));
    from = static_cast<size_t>(offset);
  }
  for (size_t at = from; at < content.size(); at += 64000)
    send_element(data, ELEMENT_DATA, 1, content.substr(at, 64000));
  send_text(data, ELEMENT_DATA_TERMINATOR, 1, std::to_string(content.size() - from));
}

void expect_complete(LogonClient& data, uint32_t sequence, size_t bytes) {
  Element e = read_element(data);
  EXPECT_EQ(e.type, ELEMENT_FILE_COMPLETE) << e.text();
  EXPECT_EQ(e.text(), std::to_string(bytes) + " " + std::to_string(sequence));
}

file_end_block end_block(const std::string& content, uint64_t offset) {
  file_end_block block{};
  // Covers at most the 1000000 bytes before offset: 1500000 gives start 500000, and 300 gives
  // start 0 and length 300. The content must reach up to offset, as SHA1 reads that far.
  block.start = offset > 1000000 ? offset - 1000000 : 0;
  block.length = static_cast<uint32_t>(offset - block.start);
  block.digest_id = 1;
  SHA1(reinterpret_cast<const unsigned char*>(content.data()) + block.start, block.length,
       block.digest);
  return block;
}

}  // namespace brevanto::test
