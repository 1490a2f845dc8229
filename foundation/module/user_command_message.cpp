/*
 * Builds bus messages and converts their parameters to and from text. Both constructors end in
 * generateId, so a new message has its own id before anyone can read it. Typed values share the
 * one string map: the bool setter and getter go through setParam and getParam, while string lists
 * are encoded to a single text that the caller stores itself. Reading is lenient, so an absent key
 * or malformed list gives an empty or false result.
 */
#include "foundation/module/user_command_message.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <memory>
#include <unordered_map>

#include "foundation/format/json_forms.h"
#include "foundation/format/json_value_helper.h"

UserCommandMessage::UserCommandMessage() : UserCommandMessage(UserCommandType::UNDEFINED) {}

UserCommandMessage::UserCommandMessage(UserCommandType type) : type_(type), id_(generateId()) {}

std::string UserCommandMessage::generateId() {
  // A generator per call: the generator itself is not safe to share between
  // threads, and each one draws from the system's random source.
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

void UserCommandMessage::setParam(const std::string& key, const std::string& value) { params_[key] = value; }

// Looks up with find because operator[] would insert the missing key and cannot be used in a const
// method.
std::string UserCommandMessage::getParam(const std::string& key) const {
  auto found = params_.find(key);
  return found == params_.end() ? std::string() : found->second;
}

void UserCommandMessage::setBoolParam(const std::string& key, bool value) {
  setParam(key, value ? user_command_params::kTrue : user_command_params::kFalse);
}

// An absent key reads as empty text and so as false. "TRUE" gives true, but "1" and "yes" give
// false.
bool UserCommandMessage::getBoolParam(const std::string& key) const {
  std::string value = getParam(key);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == user_command_params::kTrue;
}

// The table is built once and then only read, so concurrent calls are fine. Types without an
// entry, such as SCHEDULED_TASK_FIRED (0), yield "Unknown Type", while UNDEFINED (43) has its own.
std::string UserCommandMessage::typeName(UserCommandType type) {
  static const std::unordered_map<std::uint32_t, std::string> kNames = {
      {1, "App State changed"},
      {2, "Show file injection warning"},
      {3, "Show folder injection warning"},
      {5, "File selection result"},
      {6, "Folder selection result"},
      {7, "Show install alert"},
      {8, "Show install prompt"},
      {9, "Quit"},
      {10, "Debug Mode"},
      {11, "Clear Logs"},
      {12, "Save Logs"},
      {13, "Maintenance shutdown"},
      {14, "Transfer completed"},
      {15, "Active transfer added"},
      {16, "Active transfer removed"},
      {17, "Network ip changed"},
      {18, "Network connectivity changed"},
      {19, "Request app upgrade"},
      {21, "Check for update"},
      {22, "Gui show install prompt"},
      {23, "Gui show check for update response"},
      {24, "New manifest"},
      {25, "Update App error"},
      {26, "All transfers completed"},
      {28, "Session timeout"},
      {29, "Subscription valid"},
      {30, "Subscription invalid"},
      {31, "Auto Delivery Transfer completed"},
      {32, "Auto Delivery monitor done"},
      {33, "Auto Delivery folder select"},
      {34, "Auto Delivery progress event"},
      {35, "Auto Delivery terminate"},
      {36, "Auto Delivery post transfer event"},
      {37, "Auto Delivery configured"},
      {38, "Auto Delivery not configured"},
      {39, "Gui update Auto Delivery progress"},
      {40, "Gui update Auto Delivery"},
      {41, "Gui hide Auto Delivery menu"},
      {43, "UNDEFINED"},
      {44, "GUI learn more click event"},
      {45, "GUI tray check for update event"},
  };
  auto found = kNames.find(static_cast<std::uint32_t>(type));
  return found == kNames.end() ? "Unknown Type" : found->second;
}

std::string UserCommandMessage::encodeStringList(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps the array on one line: a and b become ["a","b"] plus the final line
  // break.
  builder["indentation"] = "";
  return Json::writeString(builder, JsonValueHelper().toJsonArray(list)) + "\n";
}

std::vector<std::string> UserCommandMessage::decodeStringList(const std::string& text) {
  Json::Value parsed;
  std::vector<std::string> list;
  if (!json_forms::parse(text, parsed) || !parsed.isArray()) return list;
  for (const Json::Value& element : parsed) {
    // Checked first because asString would turn a number into text and throw on a nested array or
    // object; ["a",1,"b"] yields a and b.
    if (element.isString()) list.push_back(element.asString());
  }
  return list;
}
