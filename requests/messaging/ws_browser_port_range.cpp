/*
 * Expands the page's start ports and run length into one flat list and walks it with a position.
 * setConfig checks that the members are there and parseConfig builds the new list aside, replacing
 * the old one only when every start port has passed. After a refusal fault tells why; after a
 * success linkRefusal applies the tighter limits for links.
 */
#include "requests/messaging/ws_browser_port_range.h"

#include <json/writer.h>

#include <algorithm>

#include "foundation/format/json_forms.h"

namespace {

// A member as a whole number in [min, max]; false for any other value.
bool readNumber(const Json::Value& value, std::uint64_t min, std::uint64_t max,
                std::uint64_t& out) {
  // The sign is tested first because asUInt64 throws on a negative number.
  if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0)) return false;
  out = value.asUInt64();
  return out >= min && out <= max;
}

}  // namespace

WSBrowserPortRange::WSBrowserPortRange() : logger_(logger::getLogger("WSBrowserPortRange")) {}

bool WSBrowserPortRange::setConfig(const Json::Value& setting) {
  if (!setting.isObject() || !setting.isMember("range") || !setting.isMember("ports")) {
    fault_ = setting.isObject() ? "it has no \"range\" and \"ports\"" : "it is not an object";
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Cannot set websocket config: incomplete infomation");
    return false;
  }
  if (!parseConfig(setting)) return false;
  // Kept only after a successful parse. Calling parseConfig directly changes the ports but not
  // what getConfig gives.
  setting_ = setting;
  return true;
}

bool WSBrowserPortRange::parseConfig(const Json::Value& setting) {
  std::uint64_t range = 0;
  const Json::Value& starts = setting["ports"];
  std::string fault;
  // The range is limited to 256 before it is multiplied, so the 64-bit product cannot wrap. With 8
  // starts, a range of 32 gives 256 ports and passes; 33 gives 264 and is refused. An empty array
  // passes and gives an empty list.
  if (!readNumber(setting["range"], 1, kMaxPorts, range)) {
    fault = "\"range\" is not a number from 1 to " + std::to_string(kMaxPorts);
  } else if (!starts.isArray()) {
    fault = "\"ports\" is not an array";
  } else if (starts.size() * range > kMaxPorts) {
    fault = "more than " + std::to_string(kMaxPorts) + " ports";
  }
  std::vector<std::uint16_t> ports;
  for (Json::ArrayIndex i = 0; fault.empty() && i < starts.size(); ++i) {
    std::uint64_t start = 0;
    // With a range of 10, start 65526 ends at 65535 and passes; 65527 would end at 65536.
    if (!readNumber(starts[i], 1, 65535, start) || start + range - 1 > 65535) {
      std::string shown = json_forms::compact(starts[i]);
      if (!shown.empty() && shown.back() == '\n') shown.pop_back();
      fault = "port " + shown + " does not start a run of ports up to 65535";
      break;
    }
    // The counter is wider than a port: a 16-bit one would wrap after 65535 and never reach the
    // end of such a run.
    for (std::uint64_t p = start; p < start + range; ++p)
      ports.push_back(static_cast<std::uint16_t>(p));
  }
  if (!fault.empty()) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Failed to parse websocket configuration: ", fault);
    fault_ = std::move(fault);
    return false;
  }
  fault_.clear();
  ports_ = std::move(ports);
  // The old position belonged to the replaced list.
  position_ = 0;
  return true;
}

std::uint16_t WSBrowserPortRange::first() {
  if (ports_.empty()) return 0;
  position_ = 0;
  return ports_[0];
}

// The position stops at the list's size, so further calls keep giving 0. Start a walk with first:
// right after a parse the position is already on the first port, and next would skip it.
std::uint16_t WSBrowserPortRange::next() {
  if (position_ < ports_.size()) ++position_;
  return position_ < ports_.size() ? ports_[position_] : 0;
}

void WSBrowserPortRange::setLastPosition() { position_ = ports_.empty() ? 0 : ports_.size() - 1; }

std::string WSBrowserPortRange::linkRefusal() const {
  if (ports_.empty()) return "it names no port";
  if (ports_.size() > kLinkMaxPorts) {
    return "it names " + std::to_string(ports_.size()) + " ports, more than the " +
           std::to_string(kLinkMaxPorts) + " a link may name";
  }
  // The empty list has returned above, so min_element has an element to point to.
  const std::uint16_t lowest = *std::min_element(ports_.begin(), ports_.end());
  if (lowest < kLinkLowestPort) {
    return "port " + std::to_string(lowest) + " is below " + std::to_string(kLinkLowestPort) +
           ", which a link may not name";
  }
  return {};
}

bool WSBrowserPortRange::contains(std::uint16_t port) const {
  // 0 is the "no port" answer of first and next, so it never counts as contained.
  return port != 0 && std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

std::string WSBrowserPortRange::toString() const {
  Json::Value list(Json::arrayValue);
  for (std::uint16_t port : ports_) list.append(port);
  return Json::FastWriter().write(list);
}

bool WSBrowserPortRange::operator==(const WSBrowserPortRange& other) const {
  // Sorting works on copies, because the order of ports_ is the order of the walk. Duplicates
  // count: 2000, 2000 differs from a single 2000.
  std::vector<std::uint16_t> a = ports_, b = other.ports_;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}
