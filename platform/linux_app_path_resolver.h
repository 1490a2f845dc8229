#pragma once
// The process environment as IAppPathResolver gives it; made directly where
// it is needed, it holds nothing.

#include <string>

#include "platform/app_path_resolver.h"

class LinuxAppPathResolver : public IAppPathResolver {
 public:
  std::string getEnvironmentVariable(const std::string& name) const override;
  std::string resolve(const std::string& path) const override;
};
