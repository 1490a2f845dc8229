#pragma once
// What the user agreed to for one transfer, as it travels with the request
// from BrevantoUser to BrevantoClient: the folder a download may write into
// (or an upload's watched folder), the files a page's upload may read, the
// direction, for whom (a page's site, a link's session, a subscription) and
// whether it holds for this transfer only.
//
// BrevantoUser sets it where a request enters, from what was checked or
// agreed there; a page's request that names it is refused
// (property_policy.h). BrevantoClient reads it once with the request and
// runs a transfer only with a grant that fits it and that its own records
// back (client/transfer_configurator.h). How the two use it:
// property_policy.md.

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "requests/transfer_direction.h"

struct TransferGrant {
  // Who the grant is for.
  enum class For { page, link, subscription };

  TransferDirection direction = TransferDirection::download;
  // Absolute and resolved: a download's destination lies in it (the folder
  // itself, or below it with no hidden part between); an upload's sources
  // may lie in it. Empty when the grant names files instead.
  std::string folder;
  // A page's upload: the paths the user picked for the page or agreed to.
  std::vector<std::string> files;
  For who = For::page;
  // The page's site, the link's session or the subscription's id.
  std::string whom;
  // This transfer only: what a question's "yes" allowed without allowing it
  // from then on (a folder no allowance is ever given for, files the user
  // did not pick).
  bool once = false;

  // "transferConfig" member that carries it: only the user program sets it.
  static constexpr char kMember[] = "app.grant";

  Json::Value toJson() const;
  // The grant a request carries; none with `why` saying what is wrong.
  static std::optional<TransferGrant> fromJson(const Json::Value& value, std::string& why);

  // "page", "link" or "subscription".
  static const char* word(For who);

  // Whether a download into `destination` (absolute and resolved) lies in
  // the grant's folder `folder` (resolved): the folder itself, or below it
  // with no hidden part between.
  static bool holds(const std::string& folder, const std::string& destination);
  // Whether an upload may read `source` (absolute): one of the files, or
  // the granted folder or a path below it; no ".." part anywhere.
  bool allowsSource(const std::string& source) const;
};
