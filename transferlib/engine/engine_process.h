#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transferlib/network_info_provider.h"

namespace Brevanto::Dvt {

// The engine's process-wide side as the transfer library runs it: its shared
// socket-event thread, TLS and message catalogue, the thread attachment the
// engine's calls need, and the host information it asks for through its
// netinfo upcalls. TransferLibrary decides when; this is how.
class EngineProcess {
 public:
  // The library's provider at the moment of a call, or empty.
  using ProviderSource = std::shared_ptr<NetworkInfoProvider> (*)();

  EngineProcess() = delete;

  // SIGPIPE and SIGHUP ignored, the calling thread attached, then the
  // socket-event thread, TLS and the message catalogue; a part that fails is
  // logged and the rest still starts.
  static void start();
  // The engine's host-information upcalls answered from `source` (the engine's
  // own provider while it gives none), then the local host identity loaded.
  static void serveHostInformation(ProviderSource source);
  // The upcalls back to the engine's own, then everything start started.
  static void stop();

  // -1 when the thread cannot be attached, else the result of detaching it;
  // std::exception when the engine cannot rebuild its lists.
  static int reloadLocalHostIdentity();
};

}  // namespace Brevanto::Dvt
