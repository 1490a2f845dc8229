/*
 * Fixes the proxy at construction and cancels open requests on destruction, while the class's own
 * overrides are still in place.
 */
#include "launcher/app/launcher_ga_reporter.h"

#include "net/proxy/linux_proxy_detector.h"

LauncherGAReporter::LauncherGAReporter(const std::string& analyticsUrl)
    : GAReporterImpl(analyticsUrl, "LauncherGAReporter") {
  setProxy(LinuxProxyDetector().getProxy(getUrl()));
}

LauncherGAReporter::~LauncherGAReporter() { cancelAllRequests(); }

void LauncherGAReporter::refreshProxy() {}
