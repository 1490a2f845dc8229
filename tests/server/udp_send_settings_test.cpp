/*
 * Checks how the UDP send settings a client asks for and the server's bounds become the values a
 * session runs with. A table feeds grant_udp_send_settings a parameter block and bounds, then
 * compares the four granted values and the lines that explain changes. A second test looks at what
 * those lines may repeat. A third hands a grant to apply_udp_send_settings and reads the options
 * back from a real session. The tests share the small builders but no state.
 */
#include "server/udp_send_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/transport/udptrans.h"

namespace brevanto::server {
namespace {

constexpr char kPrefix[] = "com.brevanto.interactivetransfer.engine.";

// A client's parameter block with the properties given by their short names.
std::map<std::string, std::string> asking(const std::map<std::string, std::string>& properties) {
  // The user entry is there even when nothing is asked, so the grant has to pass over an entry
  // that is no send setting.
  std::map<std::string, std::string> block = {{std::string(kPrefix) + "user", "alice"}};
  for (const auto& [name, value] : properties) block[kPrefix + name] = value;
  return block;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// The two zeros work in opposite ways: a ceiling of 0 sets no limit of the server's, while a floor
// of 0 lets no client have a floor.
UdpSendBounds bounds(int64_t ceiling, int64_t floor, int aggressiveness, int loss_tolerance) {
  return {ceiling, floor, aggressiveness, loss_tolerance};
}

TEST(UdpSendSettings, AClientsAsksAreTakenWithinTheServersBoundsAndEachChangeSaysWhy) {
  // The defaults are under test too: the cases count on them to allow aggressiveness 2, cap the
  // loss tolerance at 150 and take no floor.
  const UdpSendBounds kDefault;
  // The default loss tolerance follows the granted aggressiveness, not the asked one: 10 for low,
  // 20 for medium, 30 for high. High asked under a bound of low ends at 0 and 10, with one change
  // line rather than two. Under a tolerance bound of 25, high stays 2 but its own 30 becomes 25,
  // and that does get a line.
  struct Case {
    const char* name;
    std::map<std::string, std::string> asked;
    UdpSendBounds bounds;
    // 0 here means no ceiling or no floor. A floor has to fit both the server's bound and the
    // granted ceiling: 400000 is within a bound of 1000000 but still drops to a ceiling of 300000.
    int64_t ceiling, floor;
    int aggressiveness, loss_tolerance;
    // The order is the grant's own: aggressiveness, loss tolerance, ceiling, floor. The sorted map
    // would put loss tolerance last. A server's ceiling that applies when none was asked adds no
    // line.
    std::vector<std::string> says;  // one part of each change, in order
  };
  // clang-format off
  const Case cases[] = {
      {"nothing asked: the transport's own", {}, kDefault, 0, 0, 1, 20, {}},
      {"the link benchmark's lossy link",
       {{"udp.ceiling", "24300000"}, {"udp.aggressiveness", "high"}, {"udp.loss_tolerance", "100"}},
       kDefault, 24300000, 0, 2, 100, {}},
      {"the loss tolerance 0 is the aggressiveness' own",
       {{"udp.aggressiveness", "HIGH"}, {"udp.loss_tolerance", "0"}}, kDefault, 0, 0, 2, 30, {}},
      {"a loss tolerance beyond the server's",
       {{"udp.loss_tolerance", "400"}}, kDefault, 0, 0, 1, 150,
       {"udp.loss_tolerance 400 lowered to 150, this server's udp-max-loss-tolerance"}},
      {"a loss tolerance past what the transport takes",
       {{"udp.loss_tolerance", "99999999999"}}, bounds(0, 0, 2, 500), 0, 0, 1, 500,
       {"udp.loss_tolerance 99999999999 lowered to 500"}},
      {"the aggressiveness' own loss tolerance beyond the server's",
       {{"udp.aggressiveness", "high"}}, bounds(0, 0, 2, 25), 0, 0, 2, 25,
       {"the loss tolerance of aggressiveness high (30) lowered to 25"}},
      {"an aggressiveness beyond the server's, then its loss tolerance",
       {{"udp.aggressiveness", "high"}}, bounds(0, 0, 0, 150), 0, 0, 0, 10,
       {"udp.aggressiveness high lowered to low, this server's udp-max-aggressiveness"}},
      {"the aggressiveness as the option's number, the product's default",
       {{"udp.aggressiveness", "2"}}, kDefault, 0, 0, 2, 30, {}},
      {"values that are none of the property's are not taken",
       {{"udp.aggressiveness", "3"}, {"udp.loss_tolerance", "-5"}, {"udp.ceiling", "1e9"},
        {"udp.floor", "99999999999999999999999"}},
       kDefault, 0, 0, 1, 20,
       {"udp.aggressiveness is not low, medium or high (0, 1 or 2): not taken",
        "udp.loss_tolerance is not a number of packets per 1000: not taken",
        "udp.ceiling is not a number of bytes per second: not taken",
        "udp.floor is not a number of bytes per second: not taken"}},
      {"a ceiling within the transport's pacing",
       {{"udp.ceiling", "5"}}, kDefault, UDPTRANS_RATE_LEAST, 0, 1, 20,
       {"udp.ceiling 5 raised to 10200, the least the transport paces"}},
      {"a ceiling past the transport's pacing",
       {{"udp.ceiling", "18446744073709551615"}}, kDefault, UDPTRANS_RATE_MOST, 0, 1, 20,
       {"udp.ceiling 18446744073709551615 lowered to 2040000000"}},
      {"a ceiling beyond the server's",
       {{"udp.ceiling", "50000000"}}, bounds(2000000, 0, 2, 150), 2000000, 0, 1, 20,
       {"udp.ceiling 50000000 lowered to 2000000, this server's udp-max-ceiling"}},
      {"no ceiling asked: the server's holds all the same",
       {}, bounds(2000000, 0, 2, 150), 2000000, 0, 1, 20, {}},
      {"a lower ceiling than the server's is the client's",
       {{"udp.ceiling", "100000"}}, bounds(2000000, 0, 2, 150), 100000, 0, 1, 20, {}},
      {"no floor unless the server takes one",
       {{"udp.floor", "1000000"}}, kDefault, 0, 0, 1, 20,
       {"udp.floor 1000000 not taken: this server keeps no rate whatever the loss (udp-max-floor 0)"}},
      {"a floor beyond the server's",
       {{"udp.floor", "1000000"}}, bounds(0, 500000, 2, 150), 0, 500000, 1, 20,
       {"udp.floor 1000000 lowered to 500000, this server's udp-max-floor"}},
      {"a floor above the ceiling",
       {{"udp.ceiling", "300000"}, {"udp.floor", "400000"}}, bounds(0, 1000000, 2, 150),
       300000, 300000, 1, 20, {"udp.floor 400000 lowered to the ceiling 300000"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSendSettings granted = grant_udp_send_settings(asking(c.asked), c.bounds);
    EXPECT_EQ(granted.ceiling, c.ceiling);
    EXPECT_EQ(granted.floor, c.floor);
    EXPECT_EQ(granted.aggressiveness, c.aggressiveness);
    EXPECT_EQ(granted.loss_tolerance, c.loss_tolerance);
    // Fatal on a mismatch, as the loop below indexes changes by the size of says.
    ASSERT_EQ(granted.changes.size(), c.says.size()) << joined(granted.changes);
    for (size_t i = 0; i < c.says.size(); ++i)
      EXPECT_NE(granted.changes[i].find(c.says[i]), std::string::npos) << granted.changes[i];
  }
}

TEST(UdpSendSettings, ChangesNeverRepeatAValueThatIsNotANumber) {
  // The parameter block may hold tokens; a value that is none of the
  // property's might be one put in the wrong place.
  const std::string secret = "tok-3f9a\nrefused 10 more peers";
  // Numbers such as 400 are quoted in the changes, but this text must not be, whichever of the
  // four properties it stands in.
  UdpSendSettings granted = grant_udp_send_settings(asking({{"udp.ceiling", secret},
                                                            {"udp.aggressiveness", secret},
                                                            {"udp.loss_tolerance", secret},
                                                            {"udp.floor", secret}}),
                                                    UdpSendBounds{});
  // Without this count the search below would pass on an empty list.
  ASSERT_EQ(granted.changes.size(), 4u);
  EXPECT_EQ(joined(granted.changes).find("tok-"), std::string::npos) << joined(granted.changes);
}

TEST(UdpSendSettings, TheSessionSendsAsGranted) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  udptrans_session* session = udptrans_session_create(fd, 1, nullptr, nullptr, 1);
  ASSERT_NE(session, nullptr);
  // Each ask lies within its bound, so what is read back must equal what was asked. The floor's
  // bound has to be given here, since the default takes none.
  apply_udp_send_settings(session, grant_udp_send_settings(asking({{"udp.ceiling", "24300000"},
                                                                   {"udp.floor", "1000000"},
                                                                   {"udp.aggressiveness", "high"},
                                                                   {"udp.loss_tolerance", "100"}}),
                                                           bounds(0, 1000000, 2, 150)));
  auto option = [&](int which) {
    int32_t value = 0;
    EXPECT_EQ(udptrans_cntrl(session, which, &value), 0);
    return value;
  };
  EXPECT_EQ(option(UDPTRANS_OPT_GET_RATE_CEILING), 24300000);
  EXPECT_EQ(option(UDPTRANS_OPT_GET_RATE_FLOOR), 1000000);
  EXPECT_EQ(option(UDPTRANS_OPT_GET_AGGRESSIVENESS), 2);
  // 100 and not 30, high's own tolerance, shows that applying the aggressiveness leaves the asked
  // tolerance in force.
  EXPECT_EQ(option(UDPTRANS_OPT_GET_LOSS_TOLERANCE), 100);
  udptrans_term(session);
}

}  // namespace
}  // namespace brevanto::server
