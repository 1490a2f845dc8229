/*
 * Sends a connection's messages through the shared listener and builds the masked form of a
 * message for the log. sendJson turns its value into text and hands it to sendText, which checks
 * the closed flag and writes under the same mutex that markClosed takes.
 */
#include "client/ws_client_connection.h"

#include "foundation/logging/secret_names.h"
#include "framework/link/agent_command.h"
#include "foundation/format/secret_masker.h"

WSClientConnection::WSClientConnection(WSListener& listener, WSListener::ConnectionHandle handle)
    : logger_(logger::getLogger("WSClientConnection")),
      listener_(listener),
      handle_(std::move(handle)) {}

bool WSClientConnection::sendJson(const Json::Value& value) {
  const std::string text = toWireText(value);
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("sending msg: ", maskForLog(value));
  return sendText(text);
}

bool WSClientConnection::sendText(const std::string& text) {
  // Held across the listener call, so markClosed waits for a send in progress, and once it has
  // returned no later send reaches the listener.
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Connection is already closed");
    return false;
  }
  if (!listener_.sendText(handle_, text)) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("WS client connection send failed for ", secrets::maskJsonText(text),
                     ", error message: the connection is not open");
    }
    return false;
  }
  return true;
}

void WSClientConnection::markClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

std::string WSClientConnection::maskForLog(const Json::Value& value) {
  if (!value.isObject() || !value.isMember("config"))
    return secrets::maskJsonText(toWireText(value));
  const Json::Value& config = value["config"];
  const Json::Value hotFolder =
      config.isObject() ? config.get("hot-folder", Json::Value()) : Json::Value();
  // An absent member becomes "", and one that is not a string is shown as its JSON text.
  auto text = [](const Json::Value& object, const char* key) {
    const Json::Value member = object.isObject() ? object.get(key, "") : Json::Value("");
    return member.isString() ? member : Json::Value(member.toStyledString());
  };
  // Built from nothing rather than by removing members, so a config member not named here does not
  // reach the log. Both masks appear even when the message has no keys.
  Json::Value shown;
  shown["config"]["hot-folder"]["folder"] = text(hotFolder, "folder");
  shown["config"]["hot-folder"]["server"] = text(hotFolder, "server");
  shown["config"]["hot-folder"]["bucket"] = text(hotFolder, "bucket");
  shown["config"]["hot-folder"]["access-key"] = secrets::kMask;
  shown["config"]["hot-folder"]["secret-key"] = secrets::kMask;
  shown["config"]["log-level"] = text(config, "log-level");
  shown["invalid_params"] = value.get("invalid_params", Json::Value(Json::objectValue));
  shown["type"] = text(value, "type");
  return secrets::maskJsonText(toWireText(shown));
}
