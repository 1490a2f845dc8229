/*
 * Starts and stops the engine's process-wide parts and answers its questions about the host from
 * the library. serveHostInformation stores a function pointer and installs a table of upcalls;
 * each upcall asks that function for the provider anew, so a replaced or removed provider takes
 * effect at the next upcall.
 */
#include "transferlib/engine/engine_process.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "engine/runtime/msgcat.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/thread.h"
#include "engine/transport/channel_ssl.h"
#include "foundation/logging/logger.h"

namespace Brevanto::Dvt {
namespace {

// Atomic because upcalls load it on engine threads while serveHostInformation may be storing
// another.
std::atomic<EngineProcess::ProviderSource> g_source{nullptr};

// The caller's shared pointer keeps the provider alive until its upcall ends, even if the library
// drops it meanwhile.
std::shared_ptr<NetworkInfoProvider> installedProvider() {
  const EngineProcess::ProviderSource source = g_source.load();
  return source ? source() : nullptr;
}

// Copies text into a field of `size` bytes, cut to fit and terminated.
void copyCut(char* field, size_t size, const std::string& text) {
  if (size == 0) return;
  // One byte stays free for the NUL: ten characters copied into a field of 8 give the first seven
  // and the NUL. A size of 0 has to leave earlier, as size - 1 would wrap round.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The engine's host-information upcalls, answered from the library's
// provider. They run on engine threads: nothing may escape into the engine.
// A call racing cleanup, which removes the provider, gets the engine's own.
void hostNameUpcall(void*, char* out, size_t size) {
  try {
    if (auto provider = installedProvider()) return copyCut(out, size, provider->getHostName());
  } catch (const std::exception&) {
    // A provider that throws yields an empty name; the engine's own answer is used just when there
    // is no provider.
    return copyCut(out, size, "");
  }
  const netinfo_provider* fallback = netinfo_default_provider();
  fallback->get_host_name(fallback->context, out, size);
}

void networkInfoUpcall(void*, netinfo_host_texts* texts) {
  auto provider = installedProvider();
  if (!provider) {
    const netinfo_provider* fallback = netinfo_default_provider();
    return fallback->get_network_info(fallback->context, texts);
  }
  try {
    const NetworkConnectionInfo info = provider->getNetworkInfo();
    using I = NetworkConnectionInfo;
    copyCut(texts->host_name, sizeof texts->host_name, info.get(I::HostName));
    copyCut(texts->ip_address, sizeof texts->ip_address, info.get(I::IpAddress));
    copyCut(texts->mac_address, sizeof texts->mac_address, info.get(I::MacAddress));
    copyCut(texts->os_arch, sizeof texts->os_arch, info.get(I::MachineType));
    copyCut(texts->os_name, sizeof texts->os_name, info.get(I::OsName));
    copyCut(texts->os_version, sizeof texts->os_version, info.get(I::OsVersion));
    copyCut(texts->interface_name, sizeof texts->interface_name, info.get(I::InterfaceName));
  } catch (const std::exception&) {
    // Some fields may be filled already when a later one throws, so all are cleared and the engine
    // never sees a partly filled record.
    std::memset(texts, 0, sizeof *texts);
  }
}

uint32_t getOptionsUpcall(void*) {
  auto provider = installedProvider();
  return provider ? provider->getOptions() : 0;
}

// Without a provider the options are dropped, and getOptionsUpcall answers 0.
void setOptionsUpcall(void*, uint32_t options) {
  if (auto provider = installedProvider()) provider->setOptions(options);
}

const netinfo_provider kLibraryProvider = {
    nullptr, hostNameUpcall, networkInfoUpcall, getOptionsUpcall, setOptionsUpcall,
};

}  // namespace

void EngineProcess::start() {
  // Writing to a socket whose peer has closed raises SIGPIPE, which ends the process by default;
  // when it is ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  thread_attach_current();
  auto log = logger::getLogger("TransferLibrary");
  if (!sevGlobalStart() && log->isEnabled(logger::ERROR))
    log->error("The engine's socket-event thread cannot be started");
  ssl_lib_init();
  if (!msgcat_load() && log->isEnabled(logger::ERROR))
    log->error("The engine's message catalogue cannot be loaded");
}

void EngineProcess::serveHostInformation(ProviderSource source) {
  // The order matters: the source is in place before the table that uses it, and both before the
  // identity is loaded, so an upcall made during the load can already reach the provider.
  g_source.store(source);
  netinfo_set_provider(&kLibraryProvider);
  load_local_host_identity(1);
}

void EngineProcess::stop() {
  // Comes first, so that host questions asked while the parts below shut down no longer go to the
  // library's table.
  netinfo_set_provider(nullptr);
  sevGlobalStop();
  ssl_lib_cleanup();
  msgcat_free();
}

int EngineProcess::reloadLocalHostIdentity() {
  if (thread_attach_current() == -1) return -1;
  if (!load_local_host_identity(1)) {
    // The throw skips the detach at the end, so this path has to undo the attachment itself.
    thread_detach_current();
    throw std::exception();
  }
  return thread_detach_current();
}

}  // namespace Brevanto::Dvt
