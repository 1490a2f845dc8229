/*
 * Builds the request for a transfer asked for by a page, from its text or an already parsed
 * document. Both constructors end in the same completion step, which runs after the base class is
 * built because it reads and changes the request held there.
 */
#include "requests/api_transfer_request.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"

ApiTransferRequest::ApiTransferRequest(const std::string& originator, const std::string& pageSession,
                                       const std::string& text)
    : TransferRequest(text),
      apiLogger_(logger::getLogger("ApiTransferRequest")),
      pageSession_(pageSession),
      originator_(originator) {
  complete();
}

ApiTransferRequest::ApiTransferRequest(const std::string& originator,
                                       const std::string& pageSession, ParsedRequest parsed)
    : TransferRequest(parsed),
      apiLogger_(logger::getLogger("ApiTransferRequest")),
      pageSession_(pageSession),
      originator_(originator) {
  complete();
}

// Runs during construction, so applyProgressThrottle resolves to this class's version even if a
// further derived class overrides it.
void ApiTransferRequest::complete() {
  jsId_ = getConfigString(std::string(kEnginePrefix) + "jsId");
  setRootValue("transferType", "API");
  applyProgressThrottle();
  applyMtuSize();
}

void ApiTransferRequest::applyProgressThrottle() {
  setRootValue("progressThrottle", std::to_string(ioc::Container::get<IJsonConfig>()->getStatisticPeriodSecs()));
}
