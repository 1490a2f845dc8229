// The one table of who may set which property of a request: a page, only
// the user program, or nobody; what reaches the engine; what is a secret.

#include "requests/property_policy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using property_policy::Decides;
using property_policy::Setter;

// Joined in front of each short engine name, because the policy matches full names: kEngine +
// "mode" may be set by a page, while a bare "mode" may be set by nobody.
const std::string kEngine = "com.brevanto.interactivetransfer.engine.";

// Compares the setter and both flags of ruleOf with a row written out by hand, then holds the two
// yes-or-no helpers to the same setter. A change of policy therefore has to be made here as well
// as in the table itself.
TEST(PropertyPolicy, EachNameHasOneRule) {
  struct Case {
    std::string name;
    Setter setter;
    // Independent of the setter: "jsId" may come from a page and still stays away from the engine.
    bool engine;
    bool secret;
    const char* why;
  };
  // The rows run from page to program to never. The last ones are near misses, such as "MODE" in
  // capitals, a name without its prefix and the empty name; they must give never with both flags
  // false, so a misspelt name gains no rights.
  const Case cases[] = {
      {kEngine + "mode", Setter::page, true, false, "what to move where"},
      {kEngine + "files", Setter::page, true, false, "the sources, checked by the page check"},
      {kEngine + "password", Setter::page, true, true, "a secret"},
      {kEngine + "jsId", Setter::page, false, false, "the page's own id, for the user program"},
      {kEngine + "process_manifest_token", Setter::page, false, true,
       "for the user program only: never in the engine's log or logon parameters"},
      {kEngine + "process_manifest_endpoint", Setter::page, false, false, "the same"},
      {kEngine + "header.packageid", Setter::page, true, false, "the server side's"},
      {kEngine + "udp.ceiling", Setter::page, true, false, "tuning"},
      {kEngine + "file_crypt_config", Setter::page, true, true, "keys"},
      {"app.metrics.performance.endpoint", Setter::page, false, false, "the telemetry's address"},
      {kEngine + "file_collision_handling", Setter::program, true, false,
       "a page's download never replaces a file"},
      {kEngine + "target_file_name", Setter::program, true, false, "names another target"},
      {kEngine + "sdk_files", Setter::program, true, false, "another list of sources"},
      {kEngine + "logging.path", Setter::program, true, false, "the product's log folder"},
      {kEngine + "udp.ip_mtu_size", Setter::program, true, false, "the program's setting"},
      {kEngine + "http.proxy_host", Setter::program, false, false, "the client finds its own"},
      {"app.autodelivery.id", Setter::program, false, false,
       "the subscription whose picked folder a download may use"},
      {kEngine + "encrypt", Setter::never, false, false, "the encryption mode"},
      {kEngine + "certificatevalidate", Setter::never, false, false, "certificate checks"},
      {kEngine + "follow_symlinks", Setter::never, false, false, "links are never followed"},
      {kEngine + "sandbox", Setter::never, false, false, "a folder of its own"},
      {kEngine + "transfer_id", Setter::never, false, false, "the library's own"},
      {kEngine + "token", Setter::never, false, false, "no property of the engine"},
      {kEngine + "resume", Setter::never, false, false, "no property of the engine"},
      {kEngine + "MODE", Setter::never, false, false, "names are matched exactly"},
      {"mode", Setter::never, false, false, "engine names carry their prefix"},
      {"", Setter::never, false, false, "no name"},
  };
  for (const Case& c : cases) {
    const property_policy::Rule rule = property_policy::ruleOf(c.name);
    EXPECT_EQ(rule.setter, c.setter) << c.name << ": " << c.why;
    EXPECT_EQ(rule.engine, c.engine) << c.name << ": " << c.why;
    EXPECT_EQ(rule.secret, c.secret) << c.name << ": " << c.why;
    // The page's right is the narrower one. For "target_file_name" pageMaySet is false and
    // requestMaySet true; for "encrypt" both are false.
    EXPECT_EQ(property_policy::pageMaySet(c.name), c.setter == Setter::page) << c.name;
    EXPECT_EQ(property_policy::requestMaySet(c.name), c.setter != Setter::never) << c.name;
  }
}

// The mark says what a property influences, whoever may set it. "follow_symlinks" and "sandbox"
// are closed to everyone and still carry sources and destination, so code that asks about the mark
// must not take it for permission.
TEST(PropertyPolicy, WhatDecidesWhereFilesGoIsMarked) {
  const std::pair<std::string, Decides> cases[] = {
      {kEngine + "mode", Decides::direction},
      {kEngine + "files", Decides::sources},
      {kEngine + "sdk_files", Decides::sources},
      {kEngine + "follow_symlinks", Decides::sources},
      {kEngine + "destination_dir", Decides::destination},
      {kEngine + "subfolder", Decides::destination},
      {kEngine + "target_file_name", Decides::destination},
      {kEngine + "sandbox", Decides::destination},
      {kEngine + "bandwidth_throttle", Decides::nothing},
  };
  for (const auto& [name, decides] : cases) {
    EXPECT_EQ(property_policy::ruleOf(name).decides, decides) << name;
  }
}

// Walks the policy's own rows instead of chosen names, so a row added later is held to these rules
// without a change here.
TEST(PropertyPolicy, EveryNameIsListedOnceAndNothingNeverSetReachesTheEngine) {
  std::set<std::string> names;
  for (const property_policy::Rule& rule : property_policy::rules()) {
    // insert gives false in second when the name is already in the set. Two rows for one name
    // could disagree, and the answer would then hang on which was found first.
    EXPECT_TRUE(names.insert(rule.name).second) << rule.name << " listed twice";
    // This holds in one direction: a row that nobody may set must not reach the engine, but a row
    // that stays away from it may still be settable.
    if (rule.setter == Setter::never) EXPECT_FALSE(rule.engine) << rule.name;
    if (rule.secret) EXPECT_NE(rule.setter, Setter::never) << rule.name;
  }
}

}  // namespace
