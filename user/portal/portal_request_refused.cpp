/*
 * Turns a refusal caught while building a request into an ordinary response, so callers handle it
 * like a call that got no answer.
 */
#include "user/portal/portal_request_refused.h"

std::shared_ptr<RestResponse> refusedResponse(const PortalRequestRefused& refusal,
                                              logger::logger& log) {
  const std::string text = std::string("Portal request refused: ") + refusal.what();
  if (log.isEnabled(logger::ERROR)) log.error(text);
  auto response = std::make_shared<RestResponse>();
  response->setBody(text);
  return response;
}
