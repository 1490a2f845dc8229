#pragma once
// A remote command: a request one process of the product asks another to
// carry out over the local link, answered by exactly one response. Both are
// carried as JSON texts ("cmdid", "cmdname", "payload", "sessname" and, for a
// response, "status"); the link wraps them as "rmtcmd" and "rmtresp".
//
// Nothing here throws for bad input: parse failures are logged on the
// "Command" logger and leave empty fields (and the status "error").

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "framework/link/agent_command.h"
#include "framework/link/command_status.h"

class Command {
 public:
  Command();
  explicit Command(const std::string& text);
  virtual ~Command() = default;

  virtual std::string getMessageType() const = 0;
  virtual void fromJson(const std::string& text);
  virtual void toJson();

  // The document in the indented form: sorted members, three-space indent.
  std::string toString();

  const std::string& getCommandId() const { return commandId_; }
  const std::string& getCommandName() const { return commandName_; }
  void setCommandName(const std::string& name) { commandName_ = name; }
  const std::string& getPayload() const { return payload_; }
  void setPayload(const std::string& payload) { payload_ = payload; }
  const std::string& getSessionName() const { return sessionName_; }
  void setSessionName(const std::string& name) { sessionName_ = name; }

  // The id of the link session the command arrived on, set by the receiving
  // server and never read from the text: a response goes back there.
  const std::string& getOriginSessionId() const { return originSessionId_; }
  void setOriginSessionId(const std::string& id) { originSessionId_ = id; }

 protected:
  void setCommandId(const std::string& id) { commandId_ = id; }
  Json::Value& document() { return document_; }
  logger::logger& log() { return *logger_; }

 private:
  std::string commandId_;
  std::string payload_;
  std::string commandName_;
  std::string sessionName_;
  std::string originSessionId_;
  Json::Value document_;
  std::shared_ptr<logger::logger> logger_;
};

class CommandRequest : public Command {
 public:
  // A new request with a fresh random version-4 UUID as its id.
  CommandRequest();
  explicit CommandRequest(const std::string& text) : Command(text) {}

  std::string getMessageType() const override { return link_words::kRemoteCommand; }
};

class CommandResponse : public Command {
 public:
  explicit CommandResponse(const std::string& text);
  // The answer to `request`: its id, name, session name and origin; status
  // "error" and an empty payload until the handler sets them.
  explicit CommandResponse(const std::shared_ptr<CommandRequest>& request);

  std::string getMessageType() const override { return link_words::kRemoteResponse; }
  void fromJson(const std::string& text) override;
  void toJson() override;

  // The wire word as it came; status() reads it as one of the link's words.
  const std::string& getStatus() const { return status_; }
  CommandStatus status() const { return command_status::of(status_); }
  void setStatus(const std::string& status) { status_ = status; }
  void setStatus(CommandStatus status) { status_ = command_status::word(status); }

 private:
  std::string status_ = command_status::word(CommandStatus::error);
};

// Hides secrets in a command text before it is logged; a text that is not
// JSON is only summarised (secrets::maskLinkText).
class TransferConfigMask {
 public:
  explicit TransferConfigMask(std::string text) : text_(std::move(text)) {}
  virtual ~TransferConfigMask() = default;

  // The text with every secret member's value replaced by "******".
  std::string mask() const;

 private:
  std::string text_;
};
