#pragma once
// The launcher's HTTP client: the process has no proxy service, so the
// proxy of each call is the system's setting for the update server, looked
// up when the call starts. A proxy of a kind the client cannot speak ends
// the call rather than being bypassed. Each attempt waits 20 seconds at most.

#include <memory>
#include <string>

#include "net/httpclient/http_client.h"

class LauncherHttpClient : public HttpClient {
 public:
  // `target`: the URL whose proxy setting applies ("https://" + update-url).
  explicit LauncherHttpClient(std::string target);
  ~LauncherHttpClient() override;

  std::shared_ptr<rest::http_proxy> getProxyUrl() override;

 private:
  std::string target_;
};
