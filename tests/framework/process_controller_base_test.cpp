/*
 * Checks how a process controller takes its modules through initialize, start, stop, cleanup and
 * finalize. Fake modules write each call and their own destruction to a journal and can be told to
 * fail in one step; the test controller creates three of them and counts the readiness
 * announcements. A table of scenarios runs lists of steps and compares return codes, journal and
 * count. The module registry is static and shared by the tests, so it is emptied after each of
 * them and between scenarios.
 */
#include "framework/process/process_controller_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/app_path_configurator.h"
#include "tests/support/log_capture.h"

// Registered under its class key, as the registry's keys require a class at
// global scope.
class FakeModule : public IProcessModule {
 public:
  // Other stands for an exception not derived from std::exception, which a handler for standard
  // exceptions alone would miss.
  enum class Throws { Nothing, StdException, Other };

  FakeModule(std::string name, std::vector<std::string>& journal, std::string failingStep, Throws throws)
      : name_(std::move(name)), journal_(journal), failingStep_(std::move(failingStep)), throws_(throws) {}
  // Looks itself up by class key to learn whether the registry was emptied before the modules were
  // destroyed. If not, the longer suffix spoils the expected journal text. The lookup throws when
  // nothing is registered, and that exception must be caught here, since one leaving a destructor
  // ends the program.
  ~FakeModule() override {
    bool othersFound = true;
    try {
      ioc::Container::get<FakeModule>();
    } catch (const std::out_of_range&) {
      othersFound = false;
    }
    journal_.push_back(name_ + (othersFound ? ".delete(registry still filled)" : ".delete"));
  }

  std::string getName() const override { return name_; }
  void initialize() override { step("initialize"); }
  void start() override { step("start"); }
  void stop() override { step("stop"); }
  void cleanup() override { step("cleanup"); }

 private:
  // The call is written down before it fails, so the failing step still shows in the journal. An
  // empty failingStep_ matches no step, and such a module never throws.
  void step(const std::string& which) {
    journal_.push_back(name_ + "." + which);
    if (which != failingStep_) return;
    if (throws_ == Throws::StdException) throw std::runtime_error(name_ + " fails in " + which);
    if (throws_ == Throws::Other) throw 42;
  }

  std::string name_;
  std::vector<std::string>& journal_;
  std::string failingStep_;
  Throws throws_;
};

namespace {

using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;

// Modules A, B and C; B fails in `failingStep`. With `failCreation` the
// controller stops creating after A and reports failure.
class TestController : public ProcessControllerBase {
 public:
  TestController(std::vector<std::string>& journal, std::string failingStep, FakeModule::Throws throws,
                 bool failCreation = false)
      : ProcessControllerBase("TestController"),
        journal_(journal),
        failingStep_(std::move(failingStep)),
        throws_(throws),
        failCreation_(failCreation) {}

  // Counted rather than flagged, because a second initialize is expected to announce again.
  int systemReady = 0;

 protected:
  // The path configurator comes first and writes nothing to the journal; only the log test sees
  // it. A, B and C are registered under the same class key, so a lookup finds the one added last.
  int createModules() override {
    addModule(std::make_shared<AppPathConfigurator>(basePath));
    for (const char* name : {"A", "B", "C"}) {
      // The std::string on the right makes this compare text; two plain character pointers would
      // be compared by address.
      auto module = std::make_shared<FakeModule>(name, journal_, name == std::string("B") ? failingStep_ : "",
                                                 name == std::string("B") ? throws_ : FakeModule::Throws::Nothing);
      addModule(module);
      ioc::Container::add<FakeModule>(module);
      // Leaves with A both added and registered, so there is something left for the destructor to
      // delete.
      if (failCreation_) return 1;
    }
    return 0;
  }
  void announceSystemReady() override { ++systemReady; }

 private:
  std::vector<std::string>& journal_;  // outlives the controller: modules write to it when destroyed
  std::string failingStep_;
  FakeModule::Throws throws_;
  bool failCreation_;
};

// Lets the scenario table name its steps as text. A misspelt name throws instead of returning a
// code that might happen to match.
int run(TestController& controller, const std::string& step) {
  if (step == "initialize") return controller.initialize();
  if (step == "start") return controller.start();
  if (step == "stop") return controller.stop();
  if (step == "cleanup") return controller.cleanup();
  if (step == "finalize") return controller.finalize();
  throw std::invalid_argument(step);
}

// A space goes before each part but the first: "A.stop" and "B.stop" give "A.stop B.stop", and an
// empty journal gives an empty text.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

// One life of a controller: `results` holds the return code of the step at the same position in
// `steps`, 0 for success and 1 for failure.
struct Scenario {
  const char* shows;
  const char* failingStep;
  FakeModule::Throws throws;
  std::vector<std::string> steps;
  std::vector<int> results;
  const char* journal;  // module calls before the controller is destroyed
  int systemReady;
};

class ModuleLifeCycle : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion has ended the test early, so no module stays registered for
  // the next one.
  void TearDown() override { ioc::Container::clear(); }
};

// In the failed start, B throws, so C is not started and the state falls back to initialised. The
// stop that follows therefore does nothing and returns 0, while cleanup still visits all three
// modules. After a failed initialize the state is back at created, so finalize deletes the modules
// without cleaning them up.
TEST_F(ModuleLifeCycle, StepsRunInCreationOrderAndFailuresStopOnlyInitializeAndStart) {
  using T = FakeModule::Throws;
  // A failed stop shows how a kept state acts on later steps. Stop returns 1 but still visits A, B
  // and C; cleanup then finds the process started, does nothing and returns 0; finalize tries the
  // stop again, fails and returns 1 without deleting. Hence the three stop entries appear twice
  // and no delete follows.
  const Scenario scenarios[] = {
      {"the whole life", "", T::Nothing, {"initialize", "start", "stop", "cleanup", "finalize"}, {0, 0, 0, 0, 0},
       "A.initialize B.initialize C.initialize A.start B.start C.start A.stop B.stop C.stop "
       "A.cleanup B.cleanup C.cleanup A.delete B.delete C.delete",
       1},
      {"finalize from started stops, cleans up and deletes", "", T::Nothing, {"initialize", "start", "finalize"},
       {0, 0, 0},
       "A.initialize B.initialize C.initialize A.start B.start C.start A.stop B.stop C.stop "
       "A.cleanup B.cleanup C.cleanup A.delete B.delete C.delete",
       1},
      {"finalize from initialized skips stop", "", T::Nothing, {"initialize", "finalize"}, {0, 0},
       "A.initialize B.initialize C.initialize A.cleanup B.cleanup C.cleanup A.delete B.delete C.delete", 1},
      {"a failed initialize leaves later modules alone and the system is not ready", "initialize",
       T::StdException, {"initialize", "start", "finalize"}, {1, 0, 0},
       "A.initialize B.initialize A.delete B.delete C.delete", 0},
      {"an exception of no standard type fails the step alike", "initialize", T::Other,
       {"initialize", "start"}, {1, 0}, "A.initialize B.initialize", 0},
      {"a failed start leaves the process initialised", "start", T::StdException,
       {"initialize", "start", "stop", "cleanup"}, {0, 1, 0, 0},
       "A.initialize B.initialize C.initialize A.start B.start A.cleanup B.cleanup C.cleanup", 1},
      {"a failed stop still stops every module and keeps the state", "stop", T::StdException,
       {"initialize", "start", "stop", "cleanup", "finalize"}, {0, 0, 1, 0, 1},
       "A.initialize B.initialize C.initialize A.start B.start C.start A.stop B.stop C.stop "
       "A.stop B.stop C.stop",
       1},
      {"a failed cleanup still cleans up every module", "cleanup", T::StdException,
       {"initialize", "start", "stop", "cleanup", "cleanup"}, {0, 0, 0, 1, 1},
       "A.initialize B.initialize C.initialize A.start B.start C.start A.stop B.stop C.stop "
       "A.cleanup B.cleanup C.cleanup A.cleanup B.cleanup C.cleanup",
       1},
      {"steps out of order do nothing and succeed", "", T::Nothing,
       {"start", "stop", "cleanup", "finalize"}, {0, 0, 0, 0}, "", 0},
      {"a second initialize only announces again", "", T::Nothing, {"initialize", "initialize"}, {0, 0},
       "A.initialize B.initialize C.initialize", 2},
      {"after finalize the process can start over", "", T::Nothing, {"initialize", "finalize", "initialize"},
       {0, 0, 0},
       "A.initialize B.initialize C.initialize A.cleanup B.cleanup C.cleanup A.delete B.delete C.delete "
       "A.initialize B.initialize C.initialize",
       2},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.shows);
    // Declared before the controller so that it outlives the modules, which write to it as they
    // are destroyed.
    std::vector<std::string> journal;
    TestController controller(journal, s.failingStep, s.throws);
    std::vector<int> results;
    for (const std::string& step : s.steps) results.push_back(run(controller, step));
    EXPECT_EQ(results, s.results);
    // Compared while the controller still lives, so deletions made by its destructor are not part
    // of the text.
    EXPECT_EQ(joined(journal), s.journal);
    EXPECT_EQ(controller.systemReady, s.systemReady);
    // Gives the next scenario an empty registry. It happens while this journal still exists, as a
    // module let go here would write to it.
    ioc::Container::clear();
  }
}

TEST_F(ModuleLifeCycle, AFailedCreationAnnouncesNothingAndTheDestructorDeletesWhatWasMade) {
  // Kept outside the inner block so it can be read after the controller's destructor has deleted
  // A.
  std::vector<std::string> journal;
  {
    TestController controller(journal, "", FakeModule::Throws::Nothing, true);
    EXPECT_EQ(controller.initialize(), 1);
    EXPECT_EQ(controller.systemReady, 0);
    EXPECT_EQ(controller.start(), 0);
    // Succeeds without doing anything after the failed creation: the journal stays empty and A can
    // still be looked up.
    EXPECT_EQ(controller.finalize(), 0);
    EXPECT_TRUE(journal.empty());
    EXPECT_NO_THROW(ioc::Container::get<FakeModule>());
  }
  // Destroyed without stop or cleanup, after the registry was emptied.
  EXPECT_EQ(joined(journal), "A.delete");
}

TEST_F(ModuleLifeCycle, ModulesAreFoundFromCreationUntilTheDeleteStep) {
  std::vector<std::string> journal;
  TestController controller(journal, "", FakeModule::Throws::Nothing);
  // Constructing the controller creates no modules; that is left to initialize().
  EXPECT_THROW(ioc::Container::get<FakeModule>(), std::out_of_range);
  ASSERT_EQ(controller.initialize(), 0);
  // C was registered last under the shared key and replaced A and B there.
  EXPECT_EQ(ioc::Container::get<FakeModule>()->getName(), "C");
  ASSERT_EQ(controller.finalize(), 0);
  EXPECT_THROW(ioc::Container::get<FakeModule>(), std::out_of_range);
}

TEST_F(ModuleLifeCycle, TheLogNamesTheFailingModuleAndTheStatesPassedThrough) {
  ScopedLoggerLevel level("TestController", logger::TRACE);
  LogCapture capture;
  std::vector<std::string> journal;
  TestController controller(journal, "initialize", FakeModule::Throws::StdException);
  controller.initialize();
  // Must appear in this order, with other lines allowed between them. "state = CREATED" is listed
  // twice: once after creation and again when the failed initialize falls back to it.
  std::vector<std::string> wanted = {
      "state = CREATING",     "state = CREATED",   "state = INITIALIZING", "initializing module: AppPathConfigurator",
      "initializing module: A", "initializing module: B", "operation failed for module B: B fails in initialize",
      "failed to initialize modules", "state = CREATED", "system not ready: a module failed to initialize"};
  std::size_t next = 0;
  for (const std::string& line : capture.lines()) {
    // Each log line can satisfy one entry at most, and the bound keeps the index valid after the
    // last entry was found.
    if (next < wanted.size() && line.find(wanted[next]) != std::string::npos) ++next;
  }
  // On failure `next` points to the first entry not found; when everything was found it is one
  // past the end, hence the second check.
  EXPECT_EQ(next, wanted.size()) << "missing in order: " << (next < wanted.size() ? wanted[next] : "");
  EXPECT_FALSE(capture.contains("initializing module: C"));
  EXPECT_FALSE(capture.contains("Brevanto App Initialized"));
}

TEST(ControllerState, EveryStateHasItsNameAndOtherValuesAreUnknown) {
  EXPECT_EQ(ProcessControllerBase::stateName(ControllerState::NOT_INITIALIZED), "NOT_INITIALIZED");
  EXPECT_EQ(ProcessControllerBase::stateName(ControllerState::CLEANING_UP), "CLEANING_UP");
  EXPECT_EQ(ProcessControllerBase::stateName(ControllerState::FINAL), "FINAL");
  EXPECT_EQ(ProcessControllerBase::stateName(static_cast<ControllerState>(13)), "<UNKNOWN>");
  EXPECT_EQ(ProcessControllerBase::stateName(static_cast<ControllerState>(-1)), "<UNKNOWN>");
}

}  // namespace
