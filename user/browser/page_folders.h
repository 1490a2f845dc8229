#pragma once
// The folders each page may show the user ("openfolder"): those the user
// picked for that page in the application's folder chooser, and those its
// own downloads wrote into, each with what lies inside it. A folder chosen
// for another page, a subscription or a download of another page is not
// this page's. Kept per page session for the pages of this run, the
// `capacity` most recent ones; compared resolved ("~", "..", links).
//
// The transfer API records downloads and registers the object in the module
// registry; the interface records folder picks and asks before it opens.

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

class PageFolders {
 public:
  explicit PageFolders(std::size_t capacity);

  // The user picked `folder` for the page of `session`, or a download of
  // that page was ordered into it.
  void add(const std::string& session, const std::string& folder);
  // `folder` is one of that page's, or lies inside one.
  bool mayOpen(const std::string& session, const std::string& folder) const;

 private:
  struct Page {
    std::string session;
    std::set<std::string> folders;  // resolved
  };

  mutable std::mutex mutex_;
  boost::circular_buffer<Page> pages_;
};
