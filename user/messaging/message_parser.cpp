/*
 * Turns the JSON content of a page message into sets of paths. Both constructors leave one parsed
 * value behind, null after a failed read, and the getters only look things up in it. Because the
 * results are sets, a path named twice counts once and the page's order is lost.
 */
#include "user/messaging/message_parser.h"

#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"

namespace {

constexpr char kFilesKey[] = "com.brevanto.interactivetransfer.engine.files";
constexpr char kDestinationKey[] = "com.brevanto.interactivetransfer.engine.destination_dir";

}  // namespace

MessageParser::MessageParser(const std::string& content)
    : reader_(std::make_shared<JsonValueHelper>()), logger_(logger::getLogger("MessageParser")) {
  readText(content);
}

MessageParser::MessageParser(const messaging::message& m)
    : reader_(std::make_shared<JsonValueHelper>()), logger_(logger::getLogger("MessageParser")) {
  // An object that is already parsed saves a second read of the text.
  if (const Json::Value* object = m.contentObject()) {
    content_ = *object;
  } else {
    readText(m.content);
  }
}

void MessageParser::readText(const std::string& content) {
  if (!json_forms::read(content, content_)) {
    // Drops whatever the failed read left, so that the getters find no members and answer with
    // empty sets.
    content_ = Json::Value();
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Cannot parse message content :", secrets::maskJsonText(content));
    }
  }
}

std::set<std::string> MessageParser::getPropertyLines(const std::string& key) const {
  // For example "a\n\nb\n" gives "a", the empty text and "b": after the last feed the start equals
  // the size of 5 and the loop ends.
  std::set<std::string> lines;
  const std::string value = reader_->getString(content_, key, "");
  std::size_t from = 0;
  while (from < value.size()) {
    const std::size_t feed = value.find('\n', from);
    if (feed == std::string::npos) {
      lines.insert(value.substr(from));
      break;
    }
    lines.insert(value.substr(from, feed - from));
    from = feed + 1;
  }
  return lines;
}

std::set<std::string> MessageParser::getFiles() const { return getPropertyLines(kFilesKey); }

std::set<std::string> MessageParser::getDestinationDirs() const {
  return getPropertyLines(kDestinationKey);
}

std::set<std::string> MessageParser::getFileListPaths() const {
  std::set<std::string> paths;
  // JsonCpp looks up a name only in an object or null, hence the test here and for each entry; a
  // missing name reads as null.
  if (!content_.isObject()) return paths;
  const Json::Value& list = content_["filelist"];
  if (!list.isArray()) return paths;
  for (const Json::Value& entry : list) {
    if (!entry.isObject()) continue;
    const Json::Value& path = entry["path"];
    if (path.isString() && !path.asString().empty()) paths.insert(path.asString());
  }
  return paths;
}
