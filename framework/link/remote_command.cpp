/*
 * Turns command texts into field values and back, for requests and responses alike. Parsing keeps
 * the whole JSON document beside the extracted fields, and toString writes the current fields back
 * into it before printing, so members unknown here survive a round trip. A response adds its
 * status on top of the base step in both directions.
 */
#include "framework/link/remote_command.h"

#include <json/json.h>

#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "framework/process/random_uuid.h"

Command::Command() : logger_(logger::getLogger("Command")) {}

Command::Command(const std::string& text) : Command() { Command::fromJson(text); }

void Command::fromJson(const std::string& text) {
  Json::Value parsed;
  const bool ok = json_forms::parse(text, parsed);
  if (!ok || (!parsed.isObject() && !parsed.isNull())) {
    // The text may carry secrets: the ERROR line gets none of it.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to parse command (", text.size(), " bytes)");
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Failed to parse command \"", secrets::maskLinkText(text), "\"");
    }
    document_ = Json::Value();
    return;
  }
  document_ = parsed;
  // asString turns a number into text (a "cmdid" of 7 becomes "7") but throws for an array or
  // object. The catch then clears all four fields, so {"cmdid":"7","cmdname":[]} does not leave a
  // command with an id and no name.
  try {
    commandId_ = document_.get("cmdid", "").asString();
    commandName_ = document_.get("cmdname", "").asString();
    payload_ = document_.get("payload", "").asString();
    sessionName_ = document_.get("sessname", "").asString();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Exception thrown while parsing command. Error: ", e.what());
    document_ = Json::Value();
    commandId_.clear();
    commandName_.clear();
    payload_.clear();
    sessionName_.clear();
  }
}

void Command::toJson() {
  document_["cmdid"] = commandId_;
  document_["cmdname"] = commandName_;
  document_["payload"] = payload_;
  document_["sessname"] = sessionName_;
}

// The call to toJson is virtual, so a response's text includes its status.
std::string Command::toString() {
  toJson();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return Json::writeString(builder, document_) + "\n";
}

CommandRequest::CommandRequest() { setCommandId(randomUuid()); }

CommandResponse::CommandResponse(const std::string& text) { CommandResponse::fromJson(text); }

// The request must not be null: it is read without a check.
CommandResponse::CommandResponse(const std::shared_ptr<CommandRequest>& request) {
  setCommandId(request->getCommandId());
  setCommandName(request->getCommandName());
  setSessionName(request->getSessionName());
  setOriginSessionId(request->getOriginSessionId());
}

void CommandResponse::fromJson(const std::string& text) {
  Command::fromJson(text);
  setStatus(CommandStatus::error);
  // Without this return, get on the null document would yield the default "ok", and an unreadable
  // answer would count as a success.
  if (document().isNull()) return;
  try {
    // An answer without a status is a success.
    status_ = document().get("status", command_status::word(CommandStatus::ok)).asString();
  } catch (const std::exception& e) {
    if (log().isEnabled(logger::ERROR)) log().error("Exception thrown while setting command status. Error: ", e.what());
    setStatus(CommandStatus::error);
  }
}

void CommandResponse::toJson() {
  Command::toJson();
  document()["status"] = status_;
}

std::string TransferConfigMask::mask() const { return secrets::maskLinkText(text_); }
