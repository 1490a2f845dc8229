// libFuzzer target for an upload subscription's list of delivered files,
// read back from the data folder where any program of the user may have
// written it: whatever the file holds, the list is read without a fault,
// the next delivery is stored in a private file as a valid list that holds
// it once, and what is stored reads back and is stored again the same.

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "foundation/logging/logger.h"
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
  const fs::path file = folder.path / "ad-1.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string stored = deliver(file);
  struct stat status {};
  check(::stat(file.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600);

  Json::Value root;
  check(json_forms::read(stored, root) && root.isObject() && root["files"].isArray());
  int ours = 0;
  for (const Json::Value& entry : root["files"]) {
    check(entry.isObject() && entry["path"].isString() && entry["inode"].isUInt64() &&
          entry["size"].isUInt64() && entry["modified"].isInt64());
    if (entry["path"].asString() != kDelivered.path) continue;
    ++ours;
    check(entry["inode"].asUInt64() == kDelivered.version.inode &&
          entry["size"].asUInt64() == kDelivered.version.size &&
          entry["modified"].asInt64() == kDelivered.version.modified);
  }
  check(ours == 1);
  check(deliver(file) == stored);
  return 0;
}
