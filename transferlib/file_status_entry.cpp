/*
 * Maps the engine's disposition of a file to the status word shown for it.
 */
#include "transferlib/file_status_entry.h"

#include "engine/wire/file_item.h"

namespace Brevanto::Dvt {

const char* fileStatusText(unsigned disposition) {
  switch (disposition) {
    case FILE_SKIP:
    case FILE_SKIPPED:
      return "SKIPPED";
    case FILE_DELETE:
      return "WAITING_TO_DELETE";
    case FILE_DONE:
      return "SUCCESS";
    case FILE_DELETED:
      return "DELETED";
    case FILE_FAILED:
    case FILE_SKIPPED_ERROR:
      return "FAILED";
    // A value unknown to the switch ends here too, so the result is never null.
    default:  // FILE_TRANSFER and the steps before completion
      return "WAITING_TO_SEND";
  }
}

}  // namespace Brevanto::Dvt
