// libFuzzer target for the lines a peer sends the transfer server after its
// logon: the launch request, then the transfer profile (with the commands
// that may come between its lines). The input is lines; up to the first
// "execute " line they go to the launch request reader, the rest to a
// transfer profile reader for the agent the request launched.

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "server/launch_request.h"
#include "server/transfer_profile.h"
#include "server/user_storage.h"

namespace {

using namespace brevanto::server;

void check(bool condition) {
  if (!condition) abort();
}

// Every component of the folder stays below the user's folder.
bool stays_inside(const std::string& folder) {
  std::string fault;
  auto parts = split_name(folder, &fault);
  if (!parts) return false;
  for (const std::string& part : *parts) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  LaunchRequestReader launch;
  auto launched = LaunchRequestReader::Result::more;
  size_t at = 0;
  while (at <= input.size() && launched == LaunchRequestReader::Result::more) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    launched = launch.add(std::string(input.substr(at, end - at)));
    at = end + 1;
    if (end == input.size()) break;
  }
  if (launched == LaunchRequestReader::Result::fault) {
    check(!launch.fault().empty());
    // Nothing more is taken once the request is refused.
    check(launch.add("execute xvq_file_agnt -source") == LaunchRequestReader::Result::fault);
    return 0;
  }
  const LaunchRequest& request = launch.request();
  check(request.variables.size() <= LaunchRequestReader::kMaxVariables);
  if (launched != LaunchRequestReader::Result::complete) return 0;
  check(request.agent == "xvq_file_agnt" || request.agent == "xvq_object_agnt");

  TransferProfileReader profile(request.agent_is_source);
  auto read = TransferProfileReader::Result::more;
  while (at <= input.size() && read == TransferProfileReader::Result::more) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    read = profile.add(std::string(input.substr(at, end - at)));
    at = end + 1;
  }
  check(profile.lines() <= TransferProfileReader::kMaxLines);
  if (read == TransferProfileReader::Result::fault) {
    check(!profile.fault().empty());
    return 0;
  }
  if (read != TransferProfileReader::Result::complete) return 0;
  const TransferProfile& p = profile.profile();
  if (!p.transfer) return 0;
  // What the agent then serves agrees with how it was launched and stays
  // inside the user's folder.
  check(p.upload != request.agent_is_source);
  check(stays_inside(p.upload ? p.target_directory : p.source_directory));
  check(p.retries >= 0 && p.retries <= 100);
  check(p.bandwidth_limit >= 0);
  if (!p.upload) {
    check(!p.files.empty());
    for (const std::string& name : p.files) check(!name.empty());
  }
  return 0;
}
