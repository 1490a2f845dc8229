#pragma once
// LinuxProxyDetector: the proxy for a target as the system's proxy settings
// give it, read through libproxy: the environment variables ("https_proxy"
// for https targets, else "http_proxy", upper-case names too, "no_proxy"),
// the desktop's settings where a libproxy plug-in reads them, and proxy
// auto-configuration files ("pac+http://…" settings), whose script libproxy
// runs.
//
// libproxy's calls block without a time limit (it downloads the PAC file
// itself and runs its script) and its script engine does not survive being
// torn down inside our processes, so every look-up runs in a short-lived
// helper program, brevanto-proxy-query, that is killed when it has not
// answered within the bound (10 seconds).
//
// The first answer counts:
//   direct://                      no proxy
//   http://h[:p], https://h[:p]    manual (3), or auto-config (2) when the
//                                  setting for the target names a PAC file
//   socks://… and any other kind   unknown (0, no URL: nothing can use it);
//                                  from a PAC file: no proxy
// User names and passwords in a proxy URL are dropped (no proxy
// authentication is performed), so they never reach a log. Failures of the
// look-up end as no proxy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/proxy/i_proxy_detector.h"

class LinuxProxyDetector : public Proxy::IProxyDetector {
 public:
  static constexpr std::int32_t kUnknownError = -4960;
  static constexpr std::int32_t kPacTimeout = -2415;

  // The helper program next to the running program, and a 10-second bound.
  LinuxProxyDetector();
  LinuxProxyDetector(std::filesystem::path queryProgram, std::chrono::milliseconds bound);

  std::shared_ptr<Proxy::Proxy> detect(const std::string& targetUrl) override;
  virtual std::shared_ptr<Proxy::Proxy> detectForUrl(const std::string& targetUrl);

  // The code of the last detection step, 0 for none.
  std::int32_t lastError() const { return lastError_; }

 protected:
  // libproxy's answers for the target, best first; empty when the look-up
  // failed (lastError_ says why).
  virtual std::vector<std::string> systemProxiesForUrl(const std::string& targetUrl);
  // The proxy of one answer; `fromPac` when the setting names a PAC file.
  virtual std::shared_ptr<Proxy::Proxy> proxyOf(const std::string& answer, bool fromPac);
  // True when the setting that serves the target names a PAC file.
  virtual bool configuredByPac(const std::string& targetUrl) const;

 private:
  std::string errorMessage(std::int32_t code) const;

  const std::filesystem::path queryProgram_;
  const std::chrono::milliseconds bound_;
  std::map<std::int32_t, std::string> errorMessages_;
  std::int32_t lastError_ = 0;
};
