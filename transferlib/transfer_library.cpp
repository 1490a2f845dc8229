/*
 * Keeps one set of process-wide objects behind static calls: two atomic flags for the life cycle,
 * and a mutex that guards the proxy text, the helpers and the provider. initialize starts the
 * engine, fills the empty slots and lets the engine ask for the provider through a callback;
 * cleanup undoes this. Getters hand out shared_ptr copies, so an object fetched earlier outlives a
 * cleanup.
 */
#include "transferlib/transfer_library.h"

#include <atomic>
#include <mutex>

#include "transferlib/cpp_http_helper.h"
#include "transferlib/engine/engine_process.h"
#include "transferlib/url.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

std::atomic<bool> g_initialised{false};
std::atomic<bool> g_once{false};

// Transfers fetch the helper and the provider from their own threads while
// the program may change the proxy or install a helper.
std::mutex g_mutex;
std::string g_proxy;
std::shared_ptr<HttpHelper> g_installedHelper;
std::shared_ptr<HttpHelper> g_defaultHelper;
std::shared_ptr<NetworkInfoProvider> g_provider;

// Serves as the engine's callback and, unlike getNetworkInfoProvider, creates nothing: after
// cleanup it can return an empty pointer.
std::shared_ptr<NetworkInfoProvider> installedProvider() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_provider;
}

}  // namespace

void TransferLibrary::initialize() {
  g_initialised = true;
  bool clear = false;
  // Atomically flips false to true, so of several concurrent callers one goes on to start the
  // engine.
  if (!g_once.compare_exchange_strong(clear, true)) return;
  EngineProcess::start();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_defaultHelper) g_defaultHelper = std::make_shared<CppHttpHelper>();
    if (!g_provider) g_provider = std::make_shared<NetworkInfoProvider>();
  }
  EngineProcess::serveHostInformation(installedProvider);
}

void TransferLibrary::cleanup() {
  bool set = true;
  if (g_once.compare_exchange_strong(set, false)) {
    // Stopped before g_mutex is taken, since a callback into installedProvider needs that mutex.
    EngineProcess::stop();
    std::lock_guard<std::mutex> lock(g_mutex);
    // An installed helper and the proxy survive, ready for a later initialize.
    g_defaultHelper.reset();
    g_provider.reset();
  }
  g_initialised = false;
}

void TransferLibrary::setProxy(const std::string& url) {
  if (!url.empty()) {
    try {
      // Built only so that a malformed address throws; g_proxy is still untouched then.
      Url parsed(url);
    } catch (const MalformedUrlException& e) {
      throw ValidationException(std::string("Invalid proxy URL: ") + e.what());
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_proxy = url;
}

std::string TransferLibrary::getProxy() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_proxy;
}

void TransferLibrary::setHttpHelper(std::shared_ptr<HttpHelper> helper) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_installedHelper = std::move(helper);
}

std::shared_ptr<HttpHelper> TransferLibrary::getHttpHelper() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::shared_ptr<HttpHelper> helper = g_installedHelper ? g_installedHelper : g_defaultHelper;
  // Written only when it changes, so that helpers in use are not written under them.
  if (helper && helper->proxyUrl != g_proxy) helper->proxyUrl = g_proxy;
  return helper;
}

int TransferLibrary::reloadLocalHostIdentity() {
  if (!g_initialised) throw TransferLibraryNotInitializedError();
  return EngineProcess::reloadLocalHostIdentity();
}

std::shared_ptr<NetworkInfoProvider> TransferLibrary::getNetworkInfoProvider() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_provider) g_provider = std::make_shared<NetworkInfoProvider>();
  return g_provider;
}

std::string TransferLibrary::getLocalHostName() { return getNetworkInfoProvider()->getHostName(); }

std::string TransferLibrary::getVersion() { return "1.0"; }

}  // namespace Brevanto::Dvt
