#pragma once
// Whether a version just installed works, judged as a working product is:
// the three processes started from the install folder, BrevantoClient
// answering on its local link with a BrevantoUser session within a bound,
// and none of the three processes ending before a settling time has passed
// since that answer. A version whose programs start and die, or never
// connect, is reported with the reason, so the update is rolled back.
//
// The session is asked for with an "interactive_request" without a request:
// BrevantoClient acknowledges it only when it reached every BrevantoUser
// session ("interactive_request_failed" while there is none), and the user
// program drops an empty request. The processes are watched through pidfds,
// so one that ends is seen at once, never mistaken for a later one under the
// same id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"

class StartedProductCheck {
 public:
  struct Options {
    // For the link's answer with a BrevantoUser session, from the start.
    std::chrono::milliseconds bound{40000};
    // The processes stay up this long after that answer.
    std::chrono::milliseconds settle{5000};
    // Off: only the processes are judged (stand-in programs without a link).
    bool linkAnswer = true;
  };

  // `port`: BrevantoClient's link port, asked for before each attempt.
  StartedProductCheck(std::shared_ptr<const AppEnvironment> environment,
                      std::function<std::uint16_t()> port, Options options);

  // Empty when the product works; otherwise why not.
  std::string run();

 private:
  std::shared_ptr<const AppEnvironment> environment_;
  std::function<std::uint16_t()> port_;
  Options options_;
  std::shared_ptr<logger::logger> logger_;
};
