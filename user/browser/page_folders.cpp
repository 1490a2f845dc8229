#include "user/browser/page_folders.h"

#include <algorithm>

#include "user/portal/chosen_folders.h"

PageFolders::PageFolders(std::size_t capacity) : pages_(std::max<std::size_t>(capacity, 1)) {}

void PageFolders::add(const std::string& session, const std::string& folder) {
  const std::string resolved = ChosenFolders::resolve(folder);
  if (session.empty() || resolved.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (Page& page : pages_) {
    if (page.session != session) continue;
    page.folders.insert(resolved);
    return;
  }
  pages_.push_back(Page{session, {resolved}});
}

bool PageFolders::mayOpen(const std::string& session, const std::string& folder) const {
  const std::string resolved = ChosenFolders::resolve(folder);
  if (session.empty() || resolved.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Page& page : pages_) {
    if (page.session != session) continue;
    return std::any_of(page.folders.begin(), page.folders.end(), [&](const std::string& mine) {
      return ChosenFolders::isSameOrInside(resolved, mine);
    });
  }
  return false;
}
