// libFuzzer target for an upload subscription's list of delivered files,
// read back from the data folder where any program of the user may have
// written it: whatever the file holds, the list is read without a fault,
// the next delivery is stored in a private file as a valid list that holds
// it once, and what is stored reads back and is stored again the same.
// Files of any name a file system takes, once delivered, are known to the
// list read back after a restart, so none is sent again for its name.
//
// Input: the list file's text, then optionally a NUL and the names of files
// to deliver, separated by "/".

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "foundation/logging/logger.h"
#include "tests/fuzz/utf8.h"
#include "user/autodelivery/delivered_files.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) abort();
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const DeliveredFiles::Entry kDelivered{"/fuzz/delivered", {7, 4096, 1700000000000000000}};

// Stores the delivery in the list the file holds; the text stored then.
std::string deliver(const fs::path& file) {
  DeliveredFiles list{fileops::FilePath(file.string())};
  list.load();
  list.delivered({kDelivered});
  return read(file);
}

// The distinct names a file system takes among those `text` holds.
std::vector<std::string> fileNames(std::string_view text) {
  constexpr std::size_t kNameMax = 255;
  std::set<std::string> names;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('/'), text.size());
    std::string name(text.substr(0, std::min(end, kNameMax)));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
      continue;
    names.insert(name);
  }
  return {names.begin(), names.end()};
}

// Each of `names` made as a file in `folder`, delivered, then asked of the
// list read back.
void deliverNamedFiles(const fs::path& folder, const fs::path& file,
                       const std::vector<std::string>& names) {
  fs::remove_all(folder);
  fs::create_directory(folder);
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    paths.push_back((folder / name).string());
    std::ofstream(paths.back(), std::ios::binary) << name;
  }
  {
    DeliveredFiles list{fileops::FilePath(file.string())};
    const auto taken = list.take(paths);
    check(taken.size() == paths.size());
    list.delivered(taken);
  }
  const std::string stored = read(file);
  check(validUtf8(stored));
  DeliveredFiles restarted{fileops::FilePath(file.string())};
  for (const std::string& path : paths) check(restarted.isKnown(path));
  check(restarted.take(paths).empty());
  check(restarted.take({folder.string()}).empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A folder of its own, gone with the process.
  static const struct Folder {
    fs::path path;
    Folder() {
      std::string name = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                         std::string("/fuzz-delivered-files-XXXXXX");
      check(mkdtemp(name.data()) != nullptr);
      path = name;
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  const fs::path file = folder.path / "ad-1.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(split));
  }
  const std::string stored = deliver(file);
  struct stat status {};
  check(::stat(file.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600);

  Json::Value root;
  check(validUtf8(stored));
  check(json_forms::read(stored, root) && root.isObject() && root["files"].isArray());
  int ours = 0;
  for (const Json::Value& entry : root["files"]) {
    check(entry.isObject() && (entry["path"].isString() || entry["pathEscaped"].isString()) &&
          entry["inode"].isUInt64() && entry["size"].isUInt64() && entry["modified"].isInt64());
    if (entry["path"].asString() != kDelivered.path) continue;
    ++ours;
    check(entry["inode"].asUInt64() == kDelivered.version.inode &&
          entry["size"].asUInt64() == kDelivered.version.size &&
          entry["modified"].asInt64() == kDelivered.version.modified);
  }
  check(ours == 1);
  check(deliver(file) == stored);

  if (split < input.size()) {
    const std::vector<std::string> names = fileNames(input.substr(split + 1));
    if (!names.empty()) deliverNamedFiles(folder.path / "watched", file, names);
  }
  return 0;
}
