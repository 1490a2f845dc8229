/*
 * Reads an AgentCommand from received text and writes one back as JSON. fromJson parses first,
 * then checks the members' kinds, and only then builds the command, so a half-filled command never
 * reaches the caller; toWireText serializes any document, not just commands.
 */
#include "framework/link/agent_command.h"

#include <json/json.h>

#include <sstream>

#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "framework/process/event_json_converter.h"

JsonConverter<AgentCommand>::JsonConverter() : logger_(logger::getLogger("JsonConverter<AgentCommand>")) {}

std::optional<AgentCommand> JsonConverter<AgentCommand>::fromJson(const std::string& text) const {
  Json::Value root;
  if (!json_forms::parse(text, root)) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("failed to parse JSON object: ", secrets::notJson(text));
    return std::nullopt;
  }
  try {
    if (!JsonConverterBase::validate(root, "12AgentCommand", "cmd", {"cmd", "params"}, *logger_)) return std::nullopt;
    // asString() would quietly turn a number into text (5 into "5"), so the kinds are checked
    // first. "params" may be of any kind and is copied as it is.
    if (!root["cmd"].isString() || (root.isMember("_sid") && !root["_sid"].isString())) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot parse \"12AgentCommand\": a member is no text");
      return std::nullopt;
    }
  } catch (const Json::Exception& e) {
    // "type" of another kind than text.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot parse \"12AgentCommand\": ", e.what());
    return std::nullopt;
  }
  AgentCommand command(root["cmd"].asString());
  command.params = root["params"];
  // Without "_sid" the command's sid stays empty.
  if (root.isMember("_sid")) command.sid = root["_sid"].asString();
  return command;
}

void JsonConverter<AgentCommand>::toJson(const AgentCommand& command, Json::Value& value) const {
  value["type"] = "cmd";
  value["cmd"] = command.cmd;
  value["params"] = command.params;
  value["_sid"] = command.sid;
}

std::string toWireText(const Json::Value& document) {
  // jsoncpp keeps object members ordered by key.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, document) + "\n";
}
