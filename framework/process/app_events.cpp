/*
 * Turns a category number into its name by using it as a table index; the bounds check sends 5 and
 * above to the fallback.
 */
#include "framework/process/app_events.h"

AppTransferEvent::AppTransferEvent(const TransferId& id, std::uint32_t category)
    : AppTransferEventIdentifier(id), category_(category) {}

std::string AppTransferEvent::getCategoryName() const { return categoryName(category_); }

std::string AppTransferEvent::categoryName(std::uint32_t category) {
  static const char* const kNames[] = {"progress", "status", "event", "error", "metadata"};
  return category < std::size(kNames) ? kNames[category] : "unknown_category";
}
