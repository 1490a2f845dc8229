#pragma once
// The transfer profile an engine sends after "#get_package": one setting a
// line up to "End_Of_Transaction". The agent takes from it the direction and
// where the files are: "tgt_directory" for an upload, the file list and
// "source_directory" for a download, both inside the user's folder.
//
//   file_transfer_type push|pull|file_to_obj_push|obj_to_file_pull
//   <name> <value>            value bare or in double quotes
//   varvalue <name> "<value>" [global]
//
// Every value is checked as it comes; a profile that is too big, malformed or
// disagrees with the launch request is refused with its reason.

#include <cstdint>
#include <string>
#include <vector>

namespace brevanto::server {

struct TransferProfile {
  // false for an empty profile: the agent runs, but no data channel is taken.
  bool transfer = true;
  // true for "push": the engine sends and this agent stores the files.
  bool upload = false;
  // Upload: the folder the files go to, relative to the user's folder ("" for it).
  std::string target_directory;
  // Download: the folder the names are taken from, relative to the user's folder.
  std::string source_directory;
  // Download: the names asked for, relative to the source folder.
  std::vector<std::string> files;
  // Download: how often the engine takes a file again after it aborted it.
  int retries = 0;
  // "udp_transfer yes": the data channel comes over the reliable UDP transport.
  bool udp = false;
  // "bandwidth_limit <bytes per second>": the pace of a download's data; 0 none.
  int64_t bandwidth_limit = 0;
};

// A bandwidth in bytes per second as the engine writes it; 0 (none) for
// anything that is not a whole number from 0 up.
int64_t bandwidth_value(const std::string& text);

class TransferProfileReader {
 public:
  static constexpr size_t kMaxLines = 4096;
  static constexpr size_t kMaxBytes = 1 << 20;
  // A download's file list arrives on one line.
  static constexpr size_t kMaxLineLength = kMaxBytes;

  enum class Result { more, complete, fault };

  explicit TransferProfileReader(bool agent_is_source) : agent_is_source_(agent_is_source) {}
  // One line without its line feed.
  Result add(const std::string& line);
  const TransferProfile& profile() const { return profile_; }
  const std::string& fault() const { return fault_; }
  size_t lines() const { return lines_; }

 private:
  Result refuse(std::string why);
  Result finish();

  bool agent_is_source_;
  TransferProfile profile_;
  std::string fault_;
  std::string file_list_;
  bool have_type_ = false;
  size_t lines_ = 0;
  size_t bytes_ = 0;
};

}  // namespace brevanto::server
