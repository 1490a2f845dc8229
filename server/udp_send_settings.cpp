/*
 * Turns the sending values a client asks for into those the server will use, and sets them on a
 * transport session. Each of four steps reads one property, fits it to the server's bound and
 * writes it to a shared settings object, where a sentence is kept for a value refused, raised or
 * lowered. The steps run in a fixed order because later ones read earlier results. Applying is
 * separate and takes the granted values as they are.
 */
#include "server/udp_send_settings.h"

#include <algorithm>
#include <optional>

#include "engine/runtime/parse.h"
#include "engine/transport/udp_transport.h"
#include "engine/transport/udptrans.h"

namespace brevanto::server {
namespace {

// The property's name as a user sets it, without the engine's prefix.
std::string short_name(const char* property) {
  // The cut goes by length alone, so the property must begin with the prefix; the 1 is the
  // terminating zero that sizeof counts.
  return std::string(property).substr(sizeof PROP_ENGINE_PREFIX - 1);
}

// The transport's own loss tolerance of an aggressiveness, in packets per 1000.
int default_loss_tolerance(int aggressiveness) { return 10 * (aggressiveness + 1); }

// Reads the requested values and notes what became of them. It keeps references to the parameters
// and the settings, so both must outlive it.
class Grant {
 public:
  Grant(const std::map<std::string, std::string>& parameters, UdpSendSettings& out)
      : parameters_(parameters), out_(out) {}

  const std::string* asked(const char* property) const {
    auto found = parameters_.find(property);
    return found == parameters_.end() ? nullptr : &found->second;
  }

  // A decimal number as the engine reads it; none when absent or not one.
  // The value itself is never repeated: the parameter block may hold secrets.
  std::optional<uint64_t> number(const char* property, const char* unit) {
    // An absent property passes silently, an unreadable one leaves a note; the caller gets none
    // for both and falls back to its default.
    const std::string* text = asked(property);
    if (text == nullptr) return std::nullopt;
    uint64_t value = 0;
    if (parse_uint64(text->c_str(), &value) == 0) return value;
    change(short_name(property) + " is not a number of " + unit + ": not taken");
    return std::nullopt;
  }

  // A rate within what the transport paces (none stays none).
  int64_t paced_rate(const char* property, uint64_t value) {
    // Tested first, or "none" would be raised to the least rate.
    if (value == 0) return 0;
    if (value < UDPTRANS_RATE_LEAST) {
      change(short_name(property) + " " + std::to_string(value) + " raised to " +
             std::to_string(UDPTRANS_RATE_LEAST) + ", the least the transport paces");
      return UDPTRANS_RATE_LEAST;
    }
    if (value > UDPTRANS_RATE_MOST) {
      change(short_name(property) + " " + std::to_string(value) + " lowered to " +
             std::to_string(UDPTRANS_RATE_MOST) + ", the most the transport paces");
      return UDPTRANS_RATE_MOST;
    }
    return static_cast<int64_t>(value);
  }

  void change(std::string why) { out_.changes.push_back(std::move(why)); }

 private:
  const std::map<std::string, std::string>& parameters_;
  UdpSendSettings& out_;
};

void grant_aggressiveness(Grant& grant, const UdpSendBounds& bounds, UdpSendSettings& out) {
  const std::string name = short_name(UDP_PROPERTY_AGGRESSIVENESS);
  if (const std::string* text = grant.asked(UDP_PROPERTY_AGGRESSIVENESS)) {
    int asked = udp_aggressiveness_from_text(text->c_str());
    if (asked < 0)
      grant.change(name + " is not low, medium or high (0, 1 or 2): not taken");
    else
      out.aggressiveness = asked;
  }
  // This covers the default too: with a bound of 0, a client that asked for nothing goes from
  // medium (1) to low (0), with a note.
  if (out.aggressiveness > bounds.max_aggressiveness) {
    grant.change(name + " " + udp_aggressiveness_word(out.aggressiveness) + " lowered to " +
                 udp_aggressiveness_word(bounds.max_aggressiveness) +
                 ", this server's udp-max-aggressiveness");
    out.aggressiveness = bounds.max_aggressiveness;
  }
}

void grant_loss_tolerance(Grant& grant, const UdpSendBounds& bounds, UdpSendSettings& out) {
  // The tighter of the server's and the transport's bounds holds.
  const int most = std::min<int>(bounds.max_loss_tolerance, UDPTRANS_LOSS_TOLERANCE_MOST);
  const std::string bound =
      " lowered to " + std::to_string(most) + ", this server's udp-max-loss-tolerance";
  // 0, as absent, is the aggressiveness' own.
  auto asked = grant.number(UDP_PROPERTY_LOSS_TOLERANCE, "packets per 1000");
  if (asked && *asked > 0) {
    // Compared in 64 bits before narrowing, so a huge request cannot wrap to a small int. With a
    // bound of 150, asking for 400 gives 150.
    out.loss_tolerance = static_cast<int>(std::min<uint64_t>(*asked, most));
    if (*asked > static_cast<uint64_t>(most))
      grant.change(short_name(UDP_PROPERTY_LOSS_TOLERANCE) + " " + std::to_string(*asked) + bound);
    return;
  }
  // Uses the aggressiveness already bounded: low, medium and high give 10, 20 and 30. With a bound
  // of 25, high ends at 25.
  out.loss_tolerance = default_loss_tolerance(out.aggressiveness);
  if (out.loss_tolerance <= most) return;
  grant.change("the loss tolerance of aggressiveness " +
               std::string(udp_aggressiveness_word(out.aggressiveness)) + " (" +
               std::to_string(out.loss_tolerance) + ")" + bound);
  out.loss_tolerance = most;
}

void grant_ceiling(Grant& grant, const UdpSendBounds& bounds, UdpSendSettings& out) {
  if (auto asked = grant.number(UDP_PROPERTY_CEILING, "bytes per second"))
    out.ceiling = grant.paced_rate(UDP_PROPERTY_CEILING, *asked);
  // With a bound of 5000000, a paced 8000000 is lowered with a note, while a client that asked for
  // none gets 5000000 without one.
  if (bounds.max_ceiling <= 0 || (out.ceiling > 0 && out.ceiling <= bounds.max_ceiling)) return;
  // None asked: the server's bound is the ceiling all the same.
  if (out.ceiling > 0)
    grant.change(short_name(UDP_PROPERTY_CEILING) + " " + std::to_string(out.ceiling) +
                 " lowered to " + std::to_string(bounds.max_ceiling) +
                 ", this server's udp-max-ceiling");
  out.ceiling = bounds.max_ceiling;
}

void grant_floor(Grant& grant, const UdpSendBounds& bounds, UdpSendSettings& out) {
  const std::string name = short_name(UDP_PROPERTY_FLOOR);
  auto asked = grant.number(UDP_PROPERTY_FLOOR, "bytes per second");
  if (!asked || *asked == 0) return;
  out.floor = grant.paced_rate(UDP_PROPERTY_FLOOR, *asked);
  if (out.floor > bounds.max_floor) {
    // A bound of 0 means no floor at all, unlike the ceiling's 0, which means no bound.
    if (bounds.max_floor <= 0) {
      grant.change(name + " " + std::to_string(out.floor) +
                   " not taken: this server keeps no rate whatever the loss (udp-max-floor 0)");
      out.floor = 0;
      return;
    }
    grant.change(name + " " + std::to_string(out.floor) + " lowered to " +
                 std::to_string(bounds.max_floor) + ", this server's udp-max-floor");
    out.floor = bounds.max_floor;
  }
  // The ceiling may be the server's own here. A floor of 9000000, with a floor bound of 7000000
  // and a ceiling of 5000000, is lowered twice and leaves a note each time.
  if (out.ceiling > 0 && out.floor > out.ceiling) {
    grant.change(name + " " + std::to_string(out.floor) + " lowered to the ceiling " +
                 std::to_string(out.ceiling));
    out.floor = out.ceiling;
  }
}

std::string rate_text(const char* what, int64_t rate) {
  return rate > 0 ? std::string(what) + " " + std::to_string(rate) + " bytes/s"
                  : std::string("no ") + what;
}

}  // namespace

std::string UdpSendSettings::text() const {
  return rate_text("ceiling", ceiling) + ", " + rate_text("floor", floor) + ", aggressiveness " +
         udp_aggressiveness_word(aggressiveness) + ", loss tolerance " +
         std::to_string(loss_tolerance) + "/1000";
}

UdpSendSettings grant_udp_send_settings(const std::map<std::string, std::string>& parameters,
                                        const UdpSendBounds& bounds) {
  UdpSendSettings out;
  Grant grant(parameters, out);
  // Aggressiveness comes before loss tolerance, whose default follows from it, and the ceiling
  // before the floor, which may not exceed it.
  grant_aggressiveness(grant, bounds, out);
  grant_loss_tolerance(grant, bounds, out);
  grant_ceiling(grant, bounds, out);
  grant_floor(grant, bounds, out);
  return out;
}

void apply_udp_send_settings(udptrans_session* session, const UdpSendSettings& settings) {
  int32_t value = 0;
  // A ceiling or floor of 0 is not passed on, so the session keeps what it had; the other two
  // settings are passed in any case.
  if (settings.ceiling > 0) {
    value = static_cast<int32_t>(settings.ceiling);
    udptrans_cntrl(session, UDPTRANS_OPT_SET_RATE_CEILING, &value);
  }
  if (settings.floor > 0) {
    value = static_cast<int32_t>(settings.floor);
    udptrans_cntrl(session, UDPTRANS_OPT_SET_RATE_FLOOR, &value);
  }
  value = settings.aggressiveness;
  udptrans_cntrl(session, UDPTRANS_OPT_SET_AGGRESSIVENESS, &value);
  value = settings.loss_tolerance;
  udptrans_cntrl(session, UDPTRANS_OPT_SET_LOSS_TOLERANCE, &value);
}

}  // namespace brevanto::server
