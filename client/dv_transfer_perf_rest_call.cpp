#include "client/dv_transfer_perf_rest_call.h"

#include <algorithm>
#include <cctype>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "net/httpclient/i_http_client_adapter.h"

namespace {

constexpr std::int32_t kPostTelemetry = 15;

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isHostName(const std::string& host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

DVTransferPerfRestCall::DVTransferPerfRestCall() : logger_(logger::getLogger("DVTransferPerfRestCall")) {}

Json::Value DVTransferPerfRestCall::getHead() const {
  Json::Value head(Json::objectValue);
  head["Accept"] = "application/json";
  return head;
}

bool DVTransferPerfRestCall::isAllowedEndpoint(const std::string& url, const std::string& portalDomain) {
  static const std::string kScheme = "https://";
  const std::string text = lowered(url);
  const std::string domain = lowered(portalDomain);
  if (text.compare(0, kScheme.size(), kScheme) != 0 || !isHostName(domain)) return false;
  const std::size_t end = text.find_first_of("/?#", kScheme.size());
  std::string authority = text.substr(kScheme.size(), end == std::string::npos ? std::string::npos : end - kScheme.size());
  const std::size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      return false;
    }
    authority.resize(colon);
  }
  // Anything but letters, digits, "-" and "." (a user part, "\", "%", "[")
  // is refused rather than interpreted.
  if (!isHostName(authority)) return false;
  return authority == domain ||
         (authority.size() > domain.size() + 1 && authority.compare(authority.size() - domain.size(), domain.size(), domain) == 0 &&
          authority[authority.size() - domain.size() - 1] == '.');
}

bool DVTransferPerfRestCall::post(const std::string& url, const Json::Value& document) {
  const std::string domain = ioc::Container::get<IJsonConfig>()->getRestServer();
  if (!isAllowedEndpoint(url, domain)) {
    logger_->warn("Telemetry not posted: the endpoint is not an https address in the portal domain " + domain);
    return false;
  }
  Json::Value headAndBody(Json::objectValue);
  headAndBody["head"] = getHead();
  headAndBody["body"] = document;
  callInfo_.callType = kPostTelemetry;
  callInfo_.headAndBody = headAndBody;
  callInfo_.url = url;
  ioc::Container::get<IHttpClientAdapter>()->sendAsyncPostMsg(callInfo_, IHttpClientAdapter::Callback());
  return true;
}
