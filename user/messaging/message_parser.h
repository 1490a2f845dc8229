#pragma once
// Reads the content of a page request once and answers the questions the
// browser transfer API asks of it: the files an upload names, the destination
// folders a download names (engine properties whose value holds one path per
// line) and the paths of a "filelist" array. Content that is not JSON is
// logged (masked) and answers every question with an empty set.

#include <json/value.h>

#include <memory>
#include <set>
#include <string>

#include "foundation/format/json_value_helper.h"
#include "foundation/logging/logger.h"
#include "user/messaging/message.h"

class MessageParser {
 public:
  explicit MessageParser(const std::string& content);
  // The message's content as its envelope's reader left it, when it still
  // is; otherwise its text, read here.
  explicit MessageParser(const messaging::message& m);
  virtual ~MessageParser() = default;

  // A copy of the parsed content; null when the text did not parse.
  Json::Value getContent() const { return content_; }

  // The lines of the string member `key`: split at line feeds only (a
  // carriage return stays in its line, blanks are kept), a trailing line feed
  // adds nothing, an empty line adds the empty text. Empty for a missing
  // member and, after the reader's warning, for one that is not a string.
  std::set<std::string> getPropertyLines(const std::string& key) const;
  // "com.brevanto.interactivetransfer.engine.files"
  std::set<std::string> getFiles() const;
  // "com.brevanto.interactivetransfer.engine.destination_dir"
  std::set<std::string> getDestinationDirs() const;
  // The non-empty string "path" members of the objects of "filelist".
  std::set<std::string> getFileListPaths() const;

 private:
  void readText(const std::string& content);

  Json::Value content_;
  std::shared_ptr<JsonValueHelper> reader_;
  std::shared_ptr<logger::logger> logger_;
};

// The parser under the names of its uses: upload and download requests, and
// "filesdeletedevent" messages.
class FileListParser : public MessageParser {
 public:
  using MessageParser::MessageParser;
};

class DeletedFilesParser : public MessageParser {
 public:
  using MessageParser::MessageParser;
};
