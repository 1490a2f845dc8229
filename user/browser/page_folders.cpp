/*
 * Remembers folders per page connection and answers whether a page may open one. Both methods
 * resolve the path before taking the lock, so only resolved paths are stored and compared.
 */
#include "user/browser/page_folders.h"

#include <algorithm>

#include "user/portal/chosen_folders.h"

PageFolders::PageFolders(std::size_t capacity) : pages_(capacity) {}

void PageFolders::add(std::uint64_t connection, const std::string& folder) {
  const std::string resolved = ChosenFolders::resolve(folder);
  if (connection == 0 || resolved.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  pages_.use(connection).insert(resolved);
}

bool PageFolders::mayOpen(std::uint64_t connection, const std::string& folder) {
  const std::string resolved = ChosenFolders::resolve(folder);
  if (connection == 0 || resolved.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::set<std::string>* mine = pages_.find(connection);
  // An unknown connection may open nothing. With /d/in recorded, /d/in/sub passes and /d does not.
  return mine != nullptr && std::any_of(mine->begin(), mine->end(), [&](const std::string& one) {
           return ChosenFolders::isSameOrInside(resolved, one);
         });
}
