/*
 * Turns the engine's profile lines into a TransferProfile, one add() call per line. Each line is
 * counted against the size limits, split into key, optional name and value, and stored in
 * profile_. The terminator hands over to finish(), which makes the checks that need the whole
 * profile: direction, folder and file list. The first failure is kept in fault_ and answers every
 * later add(), so profile_ is only meaningful once Result::complete has come back.
 */
#include "server/transfer_profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/wire/list_entry.h"
#include "server/user_storage.h"

namespace brevanto::server {

namespace {

constexpr char kFilesName[] = "com.brevanto.interactivetransfer.engine.files";
constexpr size_t kMaxEntry = 1024;  // a file-list entry, its NUL included

bool has_control_character(const std::string& text) {
  // Unsigned, so bytes from 0x80 up, as in UTF-8 names, don't turn negative and count as below
  // 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// `"value"` or `"value" global` to value; a bare word stays as it is. False
// when a quote is left open or stray.
bool unquote(const std::string& text, std::string& value) {
  if (text.empty() || text[0] != '"') {
    if (text.find('"') != std::string::npos) return false;
    value = text;
    return true;
  }
  size_t close = text.find('"', 1);
  if (close == std::string::npos) return false;
  std::string after = text.substr(close + 1);
  // The value ends at the second quote, so `"a"b"` leaves `b"` here and is refused, while `""`
  // gives an empty value.
  if (!after.empty() && after != " global") return false;
  value = text.substr(1, close - 1);
  return true;
}

// "/" and "not applicable" name the user's folder itself.
std::string folder_value(const std::string& value) {
  if (value == "not applicable") return "";
  return value;
}

}  // namespace

int64_t bandwidth_value(const std::string& text) {
  char* end = nullptr;
  // strtoll reports overflow only through errno, which it never clears itself. "12k" stops before
  // the NUL and also gives 0.
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0) return 0;
  return static_cast<int64_t>(value);
}

TransferProfileReader::Result TransferProfileReader::refuse(std::string why) {
  fault_ = std::move(why);
  return Result::fault;
}

TransferProfileReader::Result TransferProfileReader::add(const std::string& line) {
  if (!fault_.empty()) return Result::fault;
  lines_++;
  bytes_ += line.size() + 1;
  // Tested before the limits, so 4095 lines plus the terminator still pass; any other 4096th line
  // is refused.
  if (line == "End_Of_Transaction") return finish();
  if (lines_ >= kMaxLines)
    return refuse("the transfer profile is longer than " + std::to_string(kMaxLines) + " lines");
  if (bytes_ > kMaxBytes)
    return refuse("the transfer profile is larger than " + std::to_string(kMaxBytes) + " bytes");
  if (has_control_character(line))
    return refuse("a transfer profile line holds a control character");
  // Commands may come between the profile lines; the agent logs them.
  if (line.compare(0, 9, "command: ") == 0) return Result::more;

  size_t blank = line.find(' ');
  std::string key = line.substr(0, blank);
  std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
  std::string name;
  if (key == "varvalue") {
    size_t space = rest.find(' ');
    if (space == std::string::npos || space == 0)
      return refuse("malformed transfer profile line '" + key + "'");
    // `varvalue target_directory "in/a" global` gives the name target_directory and leaves `"in/a"
    // global` for unquote().
    name = rest.substr(0, space);
    rest = rest.substr(space + 1);
  }
  std::string value;
  if (!unquote(rest, value))
    return refuse("unbalanced quotes in the transfer profile line '" + key + " " + name + "'");

  if (key == "file_transfer_type") {
    if (value == "push" || value == "file_to_obj_push")
      profile_.upload = true;
    else if (value == "pull" || value == "obj_to_file_pull")
      profile_.upload = false;
    else
      return refuse("unknown file_transfer_type '" + value + "'");
    have_type_ = true;
  } else if (key == "tgt_directory") {
    // Fills only an empty folder, while the varvalue form below overwrites; a non-empty varvalue
    // therefore wins whichever line comes first.
    if (profile_.target_directory.empty()) profile_.target_directory = folder_value(value);
  } else if (key == "src_directory") {
    if (profile_.source_directory.empty()) profile_.source_directory = folder_value(value);
  } else if (key == "varvalue" && name == "target_directory") {
    profile_.target_directory = folder_value(value);
  } else if (key == "varvalue" && name == "source_directory") {
    profile_.source_directory = folder_value(value);
  } else if (key == "retries") {
    // The engine's own count; a bad value means no retries.
    char* end = nullptr;
    long retries = std::strtol(value.c_str(), &end, 10);
    // Out of range means 0, not the nearest bound: 101 gives 0. An overflowing number comes back
    // as LONG_MAX and fails the same test.
    profile_.retries = end != value.c_str() && *end == '\0' && retries > 0 && retries <= 100
                           ? static_cast<int>(retries)
                           : 0;
  } else if (key == "udp_transfer") {
    profile_.udp = value == "yes";
  } else if (key == "bandwidth_limit") {
    profile_.bandwidth_limit = bandwidth_value(value);
  } else if (key == "varvalue" && name == kFilesName) {
    // Only kept here, since the direction may come on a later line; finish() splits it for a
    // download.
    file_list_ = value;
  }
  return Result::more;
}

TransferProfileReader::Result TransferProfileReader::finish() {
  if (lines_ == 1) {
    profile_.transfer = false;
    return Result::complete;
  }
  if (!have_type_) return refuse("the transfer profile has no file_transfer_type");
  // A push needs an agent launched as target, a pull one launched as source, so equal flags are
  // the mismatch.
  if (profile_.upload == agent_is_source_)
    return refuse(std::string("the transfer profile asks for a ") +
                  (profile_.upload ? "push" : "pull") + " from an agent launched as " +
                  (agent_is_source_ ? "source" : "target"));
  std::string fault;
  const std::string& folder =
      profile_.upload ? profile_.target_directory : profile_.source_directory;
  if (!split_name(folder, &fault))
    return refuse("the folder of the transfer profile is refused: " + fault);
  if (!profile_.upload) {
    const char* position = file_list_.c_str();
    char entry[kMaxEntry];
    for (;;) {
      // Set anew each round because the call gets it by pointer and it is read back below; 1024 or
      // more refuses the whole profile before the name is stored.
      size_t capacity = sizeof entry;
      position = list_next_entry(position, entry, &capacity);
      if (!position) break;
      if (capacity >= sizeof entry)
        return refuse("a file name of the transfer profile is too long");
      profile_.files.emplace_back(entry);
    }
    if (profile_.files.empty()) return refuse("the transfer profile names no file");
  }
  return Result::complete;
}

}  // namespace brevanto::server
