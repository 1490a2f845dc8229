#pragma once
// The ports the browser listener may use, made from the page's setting
// {"range": run length, "ports": [start, ...]}: every start port and the
// ports after it, run by run, duplicates kept. A setting is taken only whole:
// no port 0, no run past 65535, at most kMaxPorts ports in all; anything
// else is refused and leaves the range as it was. The position walks the
// list; every walk ends.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"

class WSBrowserPortRange {
 public:
  // The most ports a setting may name, so a walk stays short.
  static constexpr std::size_t kMaxPorts = 256;
  // What a link's range may hold: no privileged port, and few of them.
  static constexpr std::uint16_t kLinkLowestPort = 1024;
  static constexpr std::size_t kLinkMaxPorts = 32;

  WSBrowserPortRange();

  // Takes a setting that has "range" and "ports" and parses; the setting is
  // kept (with its other members) only when it parsed.
  bool setConfig(const Json::Value& setting);
  // Rebuilds the list; false, the list unchanged, for a bad setting.
  bool parseConfig(const Json::Value& setting);
  // Why the last setting refused was refused; empty after one taken.
  const std::string& fault() const { return fault_; }

  // The first port (position 0); 0 for an empty list.
  std::uint16_t first();
  // The port after the position; 0 past the end.
  std::uint16_t next();
  // The next call of next() gives 0.
  void setLastPosition();
  bool contains(std::uint16_t port) const;
  bool isEmpty() const { return ports_.empty(); }
  // Why a link may not set this range (empty, too many ports, one below
  // kLinkLowestPort); empty when it may.
  std::string linkRefusal() const;
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // The list as a compact JSON array and a line feed.
  std::string toString() const;
  Json::Value getConfig() const { return setting_; }

  // The same ports as often, in any order.
  bool operator==(const WSBrowserPortRange& other) const;
  bool operator!=(const WSBrowserPortRange& other) const { return !(*this == other); }

 private:
  std::vector<std::uint16_t> ports_;
  std::size_t position_ = 0;
  Json::Value setting_;
  std::string fault_;
  std::shared_ptr<logger::logger> logger_;
};
