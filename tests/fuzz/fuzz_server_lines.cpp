// libFuzzer target for the transfer server's readers of peer lines: the
// input's first byte picks the connect line, the user line, the relay depth
// line or the parameter block; the block is also fed in chunks cut where the
// input says, and must read the same as when fed whole.

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>

#include "server/logon_lines.h"
#include "server/pqz_block.h"

namespace {

using namespace brevanto::server;

void check(bool condition) {
  if (!condition) abort();
}

void connect_line(std::string_view line) {
  auto request = parse_connect_line(line);
  if (!request) return;
  // Single blanks, nothing else: the line is exactly what it was read as.
  check(line == "connect " + request->server + " pqz " + encryption_mode_word(request->mode));
}

void user_line(std::string_view line) {
  auto user = parse_user_line(line);
  if (!user) return;
  check(user->version >= 0);
  check(line.substr(0, 6) == "user \"");
  check(line.substr(6, user->name.size()) == user->name);
}

void relay_depth_line(std::string_view line) {
  auto depth = parse_relay_depth_line(line);
  if (depth) check(*depth >= 1 && *depth <= kMaxRelayDepthOnTheWire);
}

void parameter_block(std::string_view data) {
  // The first byte: chunk length; the rest: the block.
  if (data.empty()) return;
  size_t chunk = static_cast<unsigned char>(data[0]) + 1;
  data.remove_prefix(1);
  PqzBlock whole, chunked;
  check(whole.add_chunk(data));
  for (size_t at = 0; at < data.size(); at += chunk) check(chunked.add_chunk(data.substr(at, chunk)));
  std::map<std::string, std::string> from_whole, from_chunks;
  auto fault = whole.parse(from_whole);
  check(fault == chunked.parse(from_chunks));
  check(from_whole == from_chunks);
  if (fault) return;
  for (const auto& [name, value] : from_whole) {
    check(!name.empty() && name.find('=') == std::string::npos);
    for (unsigned char c : name) check(c >= 0x20 && c != 0x7f);
    check(value.find('\0') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      connect_line(input);
      break;
    case 1:
      user_line(input);
      break;
    case 2:
      relay_depth_line(input);
      break;
    default:
      parameter_block(input);
      break;
  }
  return 0;
}
