/*
 * Checks that debug mode follows the stored log level and that switching it stores the new level
 * before the product's processes are ended. A test writes a configuration file, registers the
 * loaded configuration in the process-wide container and then calls a DebugModeService. Results
 * are read back from the file and from the stub processes. The container outlives a single test,
 * so each one clears it on leaving.
 */
#include "framework/process_control/debug_mode_service.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace brevanto::test;

// Writes the configuration file and registers it as the process's module.
std::shared_ptr<JsonConfig> configure(const AppEnvironment& environment, const std::string& document) {
  const std::filesystem::path file = environment.getConfigFilePath().toString();
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the load below reads the whole
  // document.
  std::ofstream(file) << document;
  auto config = std::make_shared<JsonConfig>(environment.getConfigFilePath());
  config->load();
  ioc::Container::add<IJsonConfig>(config);
  return config;
}

// Reads the file afresh, so a change made only in the configuration object would not pass.
Json::Value stored(const AppEnvironment& environment) {
  std::ifstream in(environment.getConfigFilePath().toString());
  Json::Value root;
  in >> root;
  return root;
}

// Clears the container however the test is left, also by a failed assertion. Declared before the
// product, it is destroyed after it.
struct ClearRegistry {
  ~ClearRegistry() { ioc::Container::clear(); }
};

}  // namespace

TEST(DebugModeServiceTest, OnExactlyWhenTheStoredLevelIsTrace) {
  ClearRegistry clear;
  StubProduct product({});
  const struct {
    const char* document;
    bool on;
  } cases[] = {
      {R"({"log-level": "trace"})", true},  {R"({"log-level": "debug"})", false},
      {R"({"log-level": "info"})", false},  {R"({"log-level": "warn"})", false},
      {R"({"log-level": "error"})", false}, {R"({})", false},
  };
  for (const auto& c : cases) {
    configure(*product.environment, c.document);
    EXPECT_EQ(DebugModeService(product.environment).isDebugModeOn(), c.on) << c.document;
  }
}

TEST(DebugModeServiceTest, SwitchingStoresTheLevelThenEndsTheProductsProcessesOnly) {
  RUN_IN_PRIVATE_PIDNS();
  ClearRegistry clear;
  StubProduct product;
  StubInstall elsewhere;
  const pid_t stranger = start_stub(elsewhere.add("BrevantoClient"));
  // Starts from "debug" with one override, so the way back can show that "info" is a fixed value
  // and not the level from before.
  configure(*product.environment, R"({"log-level": "debug", "log-level-overrides": {"Engine": "warn"}})");
  std::vector<pid_t> running;
  for (const char* name : {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"}) running.push_back(product.start(name));

  DebugModeService(product.environment).toggleDebugMode();

  Json::Value root = stored(*product.environment);
  EXPECT_EQ(root["log-level"].asString(), "trace");
  // The overrides may be missing or empty: either way none can hold a component below trace.
  // Engine's "warn" moves to the backup and returns with the second switch.
  EXPECT_FALSE(root.isMember("log-level-overrides") && !root["log-level-overrides"].empty());
  EXPECT_EQ(root["log-level-overrides-backup"]["Engine"].asString(), "warn");
  for (pid_t pid : running) EXPECT_TRUE(wait_ended(pid)) << pid;
  EXPECT_TRUE(is_running(stranger));

  // And back: "info", whatever the level before, and the overrides return.
  const pid_t client = product.start("BrevantoClient");
  // A new service object, so what the way back needs has to come from the configuration and not
  // from the first service.
  DebugModeService(product.environment).toggleDebugMode();
  root = stored(*product.environment);
  EXPECT_EQ(root["log-level"].asString(), "info");
  EXPECT_EQ(root["log-level-overrides"]["Engine"].asString(), "warn");
  EXPECT_TRUE(wait_ended(client));
}

TEST(DebugModeServiceTest, AConfigurationThatCannotBeStoredEndsNothing) {
  RUN_IN_PRIVATE_PIDNS();
  ClearRegistry clear;
  StubProduct product;
  configure(*product.environment, R"({"log-level": "info"})");
  const pid_t client = product.start("BrevantoClient");
  // The configuration's folder becomes a file: nothing can be written there.
  const std::filesystem::path folder =
      std::filesystem::path(product.environment->getConfigFilePath().toString()).parent_path();
  // With a plain file in the folder's place, opening anything beneath it fails even for root,
  // which a folder without write permission would not ensure.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";

  // The exception has to come before any process is ended; otherwise the client would be gone with
  // the level unchanged.
  EXPECT_THROW(DebugModeService(product.environment).toggleDebugMode(), std::runtime_error);
  EXPECT_TRUE(is_running(client));
}
