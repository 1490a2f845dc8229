#pragma once
// The launcher's analytics reporter. The launcher has no proxy service: the
// proxy is the system's setting for the analytics address, looked up once
// when the reporter is made, and never refreshed (the launcher lives for
// seconds). A proxy of a kind the client cannot speak makes construction
// throw, so nothing goes out around it.

#include <string>

#include "net/analytics/ga_reporter_impl.h"

class LauncherGAReporter : public GAReporterImpl {
 public:
  explicit LauncherGAReporter(const std::string& analyticsUrl);
  ~LauncherGAReporter() override;

 protected:
  void refreshProxy() override;
};
