#pragma once
// The folders each page may show the user ("openfolder"): those the user
// picked for that page in the application's folder chooser, and those its
// own downloads wrote into, each with what lies inside it. A folder chosen
// for another page, a subscription or a download of another page is not
// this page's. Kept per page connection (SessionMessage::connection), not
// per session id: a page names its session id itself, and a later page may
// name the id of one that left. The `capacity` pages used most recently are
// kept; compared resolved ("~", "..", links).
//
// The transfer API records downloads and registers the object in the module
// registry; the interface records folder picks and asks before it opens.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "user/messaging/recent_pages.h"

class PageFolders {
 public:
  explicit PageFolders(std::size_t capacity);

  // The user picked `folder` for the page of `connection`, or a download of
  // that page was ordered into it. Connection 0 (not known) keeps nothing.
  void add(std::uint64_t connection, const std::string& folder);
  // `folder` is one of that page's, or lies inside one.
  bool mayOpen(std::uint64_t connection, const std::string& folder);

 private:
  std::mutex mutex_;
  messaging::RecentPages<std::uint64_t, std::set<std::string>> pages_;  // resolved folders
};
