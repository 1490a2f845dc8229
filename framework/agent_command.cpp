/*
 * Fills a JSON value from an AgentCommand and turns a finished JSON document into text ending in a
 * line feed, with non-ASCII letters left as UTF-8.
 */
#include "framework/agent_command.h"

#include <json/json.h>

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
