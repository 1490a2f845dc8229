#include "requests/property_policy.h"

#include <algorithm>

#include "requests/transfer_config_properties.h"

namespace property_policy {

namespace {

// One row: the engine prefix is added to every name but the last column's.
struct Row {
  const char* name;
  Setter setter;
  Decides decides;
  bool engine;
  bool secret;
};

constexpr Setter kPage = Setter::page;
constexpr Setter kProgram = Setter::program;
constexpr Setter kNever = Setter::never;
constexpr Decides kNothing = Decides::nothing;

// clang-format off
constexpr Row kEngineRows[] = {
    // What to move where. A page names it; the page check holds files and
    // folders the user did not choose, BrevantoClient the destination.
    {"mode",                      kPage,    Decides::direction,   true,  false},
    {"files",                     kPage,    Decides::sources,     true,  false},
    {"destination_dir",           kPage,    Decides::destination, true,  false},
    {"subfolder",                 kPage,    Decides::destination, true,  false},
    {"strip_target_prefix",       kPage,    Decides::destination, true,  false},
    // The servers and how to reach them; trust roots in "servers" are
    // taken out by BrevantoClient.
    {"url_list",                  kPage,    kNothing, true,  false},
    {"servers",                   kPage,    kNothing, true,  false},
    {"user",                      kPage,    kNothing, true,  false},
    {"password",                  kPage,    kNothing, true,  true},
    // How the transfer runs.
    {"allow_http",                kPage,    kNothing, true,  false},
    {"allow_udp",                 kPage,    kNothing, true,  false},
    {"bandwidth_throttle",        kPage,    kNothing, true,  false},
    {"certified_delivery",        kPage,    kNothing, true,  false},
    {"dir_handling_mode",         kPage,    kNothing, true,  false},
    {"generate_manifest",         kPage,    kNothing, true,  false},
    {"logging",                   kPage,    kNothing, true,  false},
    {"manifest.flush_limit",      kPage,    kNothing, true,  false},
    {"probelb",                   kPage,    kNothing, true,  false},
    {"restarts",                  kPage,    kNothing, true,  false},
    {"retries",                   kPage,    kNothing, true,  false},
    {"streams",                   kPage,    kNothing, true,  false},
    {"strip.base.dirs",           kPage,    kNothing, true,  false},
    {"udp.aggressiveness",        kPage,    kNothing, true,  false},
    {"udp.ceiling",               kPage,    kNothing, true,  false},
    {"udp.floor",                 kPage,    kNothing, true,  false},
    {"udp.loss_tolerance",        kPage,    kNothing, true,  false},
    {"udp.use_portrange",         kPage,    kNothing, true,  false},
    // What the server side keeps with the transfer.
    {"file_crypt_config",         kPage,    kNothing, true,  true},
    {"header.jobgroup",           kPage,    kNothing, true,  false},
    {"header.jobnameprefix",      kPage,    kNothing, true,  false},
    {"header.packageid",          kPage,    kNothing, true,  false},
    {"header.session_id",         kPage,    kNothing, true,  false},
    {"object_agent.profile",      kPage,    kNothing, true,  false},
    {"object_agent.profile_name", kPage,    kNothing, true,  false},
    {"server_side_encryption",    kPage,    kNothing, true,  false},
    {"service_data",              kPage,    kNothing, true,  true},
    {"storage.config",            kPage,    kNothing, true,  true},
    // For the user program, which reads them from its own request; the
    // engine never sees them (the token would reach its log and the
    // server's logon parameters).
    {"jsId",                      kPage,    kNothing, false, false},
    {"process_manifest_endpoint", kPage,    kNothing, false, false},
    {"process_manifest_token",    kPage,    kNothing, false, true},
    // The program's own settings: a page's download never replaces a file
    // (the program sets "version"), names no other source list or target
    // name, and the log folder stays the product's.
    {"file_collision_handling",   kProgram, kNothing, true,  false},
    {"target_file_name",          kProgram, Decides::destination, true,  false},
    {"sdk_files",                 kProgram, Decides::sources,     true,  false},
    {"logging.path",              kProgram, kNothing, true,  false},
    {"udp.ip_mtu_size",           kProgram, kNothing, true,  false},
    {"messaging_provider",        kProgram, kNothing, true,  false},
    // The proxy the user program found; BrevantoClient finds its own.
    {"http.proxy_host",           kProgram, kNothing, false, false},
    {"http.proxy_port",           kProgram, kNothing, false, false},
    {"http.proxy_protocol",       kProgram, kNothing, false, false},
    // Never from a request: certificate checks and trust roots, the
    // encryption mode, link following, hidden names (every download refuses
    // them), the sandbox, the transport and the transfer's own id.
    {"agent_list",                kNever,   kNothing, false, false},
    {"ca_certificate",            kNever,   kNothing, false, false},
    {"certificatevalidate",       kNever,   kNothing, false, false},
    {"encrypt",                   kNever,   kNothing, false, false},
    {"follow_symlinks",           kNever,   Decides::sources,     false, false},
    {"hidden_names",              kNever,   Decides::destination, false, false},
    {"sandbox",                   kNever,   Decides::destination, false, false},
    {"transfer_id",               kNever,   kNothing, false, false},
    {"transport",                 kNever,   kNothing, false, false},
};

// Members of "transferConfig" outside the engine's names.
constexpr Row kOtherRows[] = {
    // Where BrevantoClient sends its telemetry (checked against the portal domain).
    {"app.metrics.performance.endpoint", kPage, kNothing, false, false},
    // The subscription an auto-delivery request is for: a folder picked for
    // it takes its downloads, so neither a page nor the portal names it.
    {TransferConfigProperties::kAutoDeliveryId, kProgram, Decides::destination, false, false},
    // What the user agreed to for this transfer: set where the request
    // enters, from what was checked or agreed there (transfer_grant.h).
    {TransferGrant::kMember,                    kProgram, Decides::destination, false, false},
};
// clang-format on

std::vector<Rule> buildRules() {
  std::vector<Rule> built;
  for (const Row& row : kEngineRows) {
    built.push_back({std::string(TransferConfigProperties::kEnginePrefix) + row.name, row.setter,
                     row.decides, row.engine, row.secret});
  }
  for (const Row& row : kOtherRows) {
    built.push_back({row.name, row.setter, row.decides, row.engine, row.secret});
  }
  return built;
}

}  // namespace

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = buildRules();
  return table;
}

Rule ruleOf(const std::string& name) {
  const std::vector<Rule>& table = rules();
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const Rule& rule) { return rule.name == name; });
  if (found != table.end()) return *found;
  return Rule{name, Setter::never, Decides::nothing, false, false};
}

bool pageMaySet(const std::string& name) { return ruleOf(name).setter == Setter::page; }

bool requestMaySet(const std::string& name) { return ruleOf(name).setter != Setter::never; }

}  // namespace property_policy
