#pragma once
// The clear-log command of an installation: the flag files go to the folder of
// every program's log file, and a fresh process launcher then ends the
// product's processes, so each program clears its logs when it starts again.

#include <memory>

#include "foundation/logfiles/clear_log_service.h"
#include "framework/process/linux_app_environment.h"

ClearLogService makeClearLogService(std::shared_ptr<const LinuxAppEnvironment> environment);
