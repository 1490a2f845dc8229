#pragma once
// The engine's side of an agent conversation, scripted for the server's tests:
// a logged-on control channel that launches the agent and sends a transfer
// profile, and a data channel that names the agent's port and exchanges data
// elements and manifests through the engine's own codecs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/wire/manifest_element.h"
#include "tests/server/logon_client.h"

namespace brevanto::test {

class TransferServerFixture;

// Where the server listens and the certificate that verifies it; channels
// come from `source` (an address of 127.0.0.0/8) when given.
struct ServerAt {
  ServerAt(const TransferServerFixture& server);  // NOLINT: a fixture is a server
  ServerAt(uint16_t port, std::filesystem::path ca_file, std::string source = "")
      : port(port), ca_file(std::move(ca_file)), source(std::move(source)) {}
  uint16_t port;
  std::filesystem::path ca_file;
  std::string source;
};

struct Element {
  int type = -1;  // -1: the connection ended
  int stream = 0;
  std::string payload;
  // The payload as text, without its NUL.
  std::string text() const { return std::string(payload.c_str()); }
};

// A logged-on channel of `user` (password "<user>-password").
std::unique_ptr<LogonClient> logged_on(const ServerAt& server, const std::string& mode,
                                       const std::string& user = "alice");

// Profile lines of an upload into `folder` and of a download of `files` from `folder`.
std::vector<std::string> upload_profile(const std::string& folder);
// The same upload over a UDP data channel.
std::vector<std::string> udp_upload_profile(const std::string& folder);
std::vector<std::string> download_profile(const std::string& folder,
                                          const std::vector<std::string>& files);

// A launched agent: its control channel after "#agent_started".
struct Agent {
  std::unique_ptr<LogonClient> control;
  int port = 0;  // as "data_channel_port: " named it; 0 when the launch failed
  std::string data_key;  // "data_channel_key: " of a UDP transfer
  int udp_port = 0;      // "udp_session_port: " of a UDP transfer
};
// Launches the agent (-target for an upload) and sends the profile; the
// launch request's `variables` ("NAME=value") go before its execute line.
// When the server refuses, the refusal goes to `refusal`.
Agent launch(const ServerAt& server, const std::string& mode, bool upload,
             const std::vector<std::string>& profile, const std::string& user = "alice",
             const std::vector<std::string>& variables = {}, std::string* refusal = nullptr);
// The same over `control`, a channel logged on already (over a UDP session,
// from far away); `server` names the certificate to trust.
Agent launch_over(std::unique_ptr<LogonClient> control, const ServerAt& server,
                  const std::string& mode, bool upload, const std::vector<std::string>& profile,
                  const std::vector<std::string>& variables = {}, std::string* refusal = nullptr);
// A data channel of `user` naming `port`, after "#data_channel_started" (null
// when the server answered anything else; that answer goes to `answer`).
std::unique_ptr<LogonClient> data_channel(const ServerAt& server, const std::string& mode, int port,
                                          const std::string& user = "alice",
                                          std::string* answer = nullptr);

void send_element(LogonClient& channel, int type, int stream, const std::string& payload);
// A text payload travels with its NUL; an empty text is an empty payload.
void send_text(LogonClient& channel, int type, int stream, const std::string& text);
Element read_element(LogonClient& channel);

// One side's manifest codec with the elements it made so far.
class Manifest {
 public:
  Manifest();
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // A descriptor: a folder (size < 0) or a file of `size` bytes, with the
  // source's permission bits (0: 0755 for a folder, 0644 for a file).
  void describe(const std::string& name, uint32_t sequence, int64_t size,
                int64_t mtime = 1700000000, bool checkpoint_allowed = true,
                unsigned permissions = 0);
  // A response of `code`, with an end block when `block` is given.
  void respond(uint32_t sequence, int code, int64_t offset = 0,
               const file_end_block* block = nullptr);
  // Ends this side's stream; the elements' payloads so far, taken.
  std::vector<std::string> finish();
  std::vector<std::string> take();

  // Decodes what the other side sent; false on a decoder error.
  bool decode_responses(const std::string& payload);
  bool decode_descriptors(const std::string& payload);
  bool end_responses();
  bool end_descriptors();

  std::vector<manifest_response> responses;
  struct Descriptor {
    std::string path;
    uint32_t sequence;
    double size;
    bool directory;
  };
  std::vector<Descriptor> descriptors;

 private:
  manifest_context* context_;
  std::unique_ptr<data_element> buffer_;
  std::vector<std::string> made_;
  bool responding_ = false;
  friend struct ManifestCallbacks;
};

// Bytes that differ from place to place, so a misplaced block shows.
std::string pattern(size_t size, char seed);

// An agent and its data channel, started (data is null when that failed).
struct Transfer {
  Agent agent;
  std::unique_ptr<LogonClient> data;
};
Transfer start(const ServerAt& server, bool upload, const std::vector<std::string>& profile,
               const std::string& mode = "high");
// The agent's next line that is not a statistics line.
std::string next_line(LogonClient& control);

// The engine's side of an upload: the manifest sent, the server's responses
// up to its terminator taken (by sequence), a file sent the way the engine's
// send stream does (from `offset` when not negative), its completion expected.
void send_manifest(LogonClient& data, Manifest& manifest);
std::map<uint32_t, manifest_response> take_responses(LogonClient& data);
void send_file(LogonClient& data, uint32_t sequence, const std::string& content,
               int64_t offset = -1);
void expect_complete(LogonClient& data, uint32_t sequence, size_t bytes);
// An upload of one file, "file", of `content`: its manifest, and once the
// server asks for the file from its start, the file's first `sent` bytes;
// false when the server asks otherwise.
bool send_file_start(LogonClient& data, const std::string& content, size_t sent);

// SHA-1 end block over the last at most 1000000 bytes before `offset` of `content`.
file_end_block end_block(const std::string& content, uint64_t offset);

}  // namespace brevanto::test
