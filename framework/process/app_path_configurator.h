#pragma once
// The first module of a process. It holds the base path the controller gives
// it and has nothing to do in any step; it keeps its place in the module order.

#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/module/i_process_module.h"

class AppPathConfigurator : public IProcessModule {
 public:
  explicit AppPathConfigurator(const fileops::FilePath& basePath) : basePath_(basePath) {}

  std::string getName() const override { return "AppPathConfigurator"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  fileops::FilePath basePath_;
};
