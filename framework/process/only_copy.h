#pragma once
// One copy of BrevantoClient and of BrevantoUser per user: two transfer
// clients would fight over the link and the transfers, two user programs
// would show two menu-bar items. Each holds its instance lock in the data
// folder from its start to its end; a second copy says on standard error
// which process runs already and ends before it starts anything.

#include <chrono>
#include <memory>
#include <string>

#include "framework/process/app_environment.h"
#include "platform/instance_lock.h"

class OnlyCopy {
 public:
  // Longer than a copy on its way out takes to end. Only such a copy is
  // waited for (one that said it is ending, see ending()); a copy that runs
  // on is named at once. The launcher ends the old set before it starts the
  // new one, so this is rarely waited for.
  static constexpr std::chrono::seconds kBound{3};

  OnlyCopy(const std::string& program, const AppEnvironment& environment,
           std::chrono::milliseconds bound = kBound);

  // False when another copy runs: the line is written, the program ends.
  bool mayRun() const { return mayRun_; }
  // The program's ordered stop begins: a copy started now waits for it.
  void ending() const;

 private:
  std::unique_ptr<platform::InstanceLock> lock_;
  bool mayRun_ = true;
};
