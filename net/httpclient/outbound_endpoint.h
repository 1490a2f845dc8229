#pragma once
// Addresses that arrive from outside (a transfer configuration, a manifest,
// the page) and that the programs then send data to: telemetry documents,
// manifests, file metadata. They are used only when they are https and name
// a host of the configured portal domain ("rest-server"), so a configuration
// or a page cannot direct the user's data anywhere else.

#include <string>

namespace outbound_endpoint {

// True for "https://" (any case) followed by a host that is the portal
// domain or one of its subdomains, with an optional port: no user part, no
// IP literal and nothing that could make two parsers see different hosts.
bool isAllowed(const std::string& url, const std::string& portalDomain);

}  // namespace outbound_endpoint
