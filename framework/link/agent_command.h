#pragma once
// What travels on the local link: one JSON object per WebSocket text frame,
// whose "type" names the message. AgentCommand is the record a client sends
// ("type" "cmd"); on the wire every document is written compactly on one
// line, members in byte order of their keys, followed by a line feed.

#include <json/value.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"

// Frames larger than this are refused by both ends before they are parsed.
// The largest real ones are "create_transfer" and "start_transfer" and their
// answers, which carry a transfer request with its whole file list as
// escaped text, some 300 bytes a file: an auto-delivery batch of 100,000
// files comes to about 30 MiB. Only a client holding the product certificate
// gets to send a frame.
inline constexpr std::size_t kMaxLinkMessageBytes = 64u << 20;

// Program-wide words of the link; session names are the process names.
namespace link_words {
// The messages' "type" ("cmd" of an AgentCommand): a session's start and
// end, a remote command and its answer (remote_command.h), and the
// launcher's request for BrevantoUser with its two acknowledgements.
inline constexpr char kBeginSession[] = "begin_session";
inline constexpr char kEndSession[] = "end_session";
inline constexpr char kRemoteCommand[] = "rmtcmd";
inline constexpr char kRemoteResponse[] = "rmtresp";
inline constexpr char kInteractiveRequest[] = "interactive_request";
inline constexpr char kInteractiveRequestOk[] = "interactive_request_ok";
inline constexpr char kInteractiveRequestFailed[] = "interactive_request_failed";

inline constexpr char kSessionName[] = "session_name";
inline constexpr char kPaused[] = "paused";
inline constexpr char kResumed[] = "resumed";
inline constexpr char kShutDown[] = "shut_down";
}  // namespace link_words

class AgentCommand {
 public:
  explicit AgentCommand(std::string cmd) : cmd(std::move(cmd)) {}

  // A null params becomes an object first.
  void setParam(const std::string& key, const Json::Value& value) { params[key] = value; }

  std::string cmd;
  Json::Value params;  // null until set
  std::string sid;     // stamped by the sender
};

template <typename T>
class JsonConverter;

template <>
class JsonConverter<AgentCommand> {
 public:
  JsonConverter();
  // "type" "cmd", "cmd", "params" and "_sid", always all four.
  void toJson(const AgentCommand& command, Json::Value& value) const;
  // The command a client sent: JSON (comments allowed) of "type" "cmd" with
  // a text "cmd" and "params"; "_sid" when present. Nothing, logged, for
  // anything else.
  std::optional<AgentCommand> fromJson(const std::string& text) const;

 private:
  std::shared_ptr<logger::logger> logger_;
};

// The document as a frame's payload: compact, keys sorted, a final line feed.
std::string toWireText(const Json::Value& document);
