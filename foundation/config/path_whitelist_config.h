#pragma once
// The destination folders the user has chosen for downloads, newest first, in
// a JSON file of their own beside the configuration ("folder-whitelist").
// Loaded once; from then on the list in memory is the truth and every
// addition rewrites the file. Which folders are accepted is the caller's
// decision; this class keeps the list, at most 100 entries, and says what one
// entry covers (covers).

#include <json/value.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/format/json_value_helper.h"
#include "foundation/logging/logger.h"

class PathWhitelistConfig {
 public:
  static constexpr std::size_t kMaxPaths = 100;

  explicit PathWhitelistConfig(const fileops::FilePath& file);
  virtual ~PathWhitelistConfig() = default;

  // Loads the file and rewrites it in normalised form: relative entries
  // dropped, the others expanded, the first 100 kept. A missing or unusable
  // file gives the empty list and is left as it is.
  void initialize();

  virtual std::vector<std::string> getPaths() const;

  // The paths of `file` as initialize() gives them, read without rewriting
  // the file: for a program that only reads the list another one keeps.
  static std::vector<std::string> readPaths(const fileops::FilePath& file);

  // Whether an allowance of `folder` takes downloads into `destination`
  // (both absolute and resolved): the folder itself and every folder inside
  // it, except a hidden one (a part below `folder` that begins with "."),
  // whose files the desktop may run or read as settings and which the user
  // never saw named: that one needs an allowance of its own.
  static bool covers(const std::string& folder, const std::string& destination);
  // Whether a part of `path` (split at "/") is hidden: begins with "." and
  // is neither "." nor "..".
  static bool hasHiddenPart(std::string_view path);
  // Why `folder` (absolute and resolved) can never be allowed, or empty when
  // it can: the root folder, the home folder `home` itself or a folder above
  // it (an allowance would take every plain folder of the home), and the
  // system's folders and everything inside them (/etc, /usr, ...). A download
  // straight into one is asked each time, and a pick of one is refused.
  static std::string neverAllowed(const std::string& folder, const std::string& home);
  // The user's home folder as neverAllowed takes it: links resolved; empty
  // when there is none.
  static std::string ownHome();

  // Puts `path` first unless it is already listed (exactly), drops the oldest
  // entry beyond 100, and rewrites the file (also when nothing changed). The
  // path is stored as given.
  void addPath(const std::string& path);

  virtual bool store();
  virtual bool fileExists() const;
  // The file's text; empty when it cannot be read.
  virtual std::string readFile() const;
  bool load();
  bool parse(const std::string& text);
  void validatePaths();
  bool writeFile(const std::string& text);

 private:
  std::vector<std::string> paths_;
  Json::Value document_;
  std::shared_ptr<logger::logger> logger_;
  fileops::FilePath file_;
  JsonValueHelper values_;
};
