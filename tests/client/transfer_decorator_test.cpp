// The layers around a transfer pass every operation through to the real
// transfer and own the layers inside them.

#include "client/transfer_decorator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_netns.h"
#include "transferlib/transfer.h"
#include "transferlib/transfer_state_event.h"
#include "transferlib/validation_exception.h"

namespace {

using brevanto::test::PrivateNetns;
using Brevanto::Dvt::Transfer;

// An upload with two layers around it, as the client builds its chains.
struct Chain {
  Chain()
      : upload(std::make_shared<Brevanto::Dvt::Upload>()),
        middle(std::make_shared<TransferDecorator>(upload)),
        outer(std::make_shared<TransferDecorator>(middle)) {}
  std::shared_ptr<Transfer> upload;
  std::shared_ptr<Transfer> middle;
  std::shared_ptr<Transfer> outer;
};

TEST(TransferDecorator, EveryLayerReportsTheIdOfTheRealTransfer) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  Chain chain;
  const std::string id = chain.upload->getTransferId();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(chain.middle->getTransferId(), id);
  EXPECT_EQ(chain.outer->getTransferId(), id);
}

TEST(TransferDecorator, WhatIsSetThroughOneLayerIsReadThroughAnother) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  Chain chain;
  const std::vector<std::pair<Transfer*, Transfer*>> directions = {
      {chain.outer.get(), chain.upload.get()},  // set outside, read at the core
      {chain.upload.get(), chain.outer.get()},  // set at the core, read outside
  };
  int round = 0;
  for (auto [setter, reader] : directions) {
    SCOPED_TRACE(round == 0 ? "outer to core" : "core to outer");
    const std::string n = std::to_string(round++);
    setter->setProperty("some.property", "value " + n);
    EXPECT_EQ(reader->getProperty("some.property"), "value " + n);
    setter->setUser("user" + n);
    EXPECT_EQ(reader->getUser(), "user" + n);
    setter->setFiles({"/a" + n, "/b" + n});
    EXPECT_EQ(reader->getFiles(), (std::vector<std::string>{"/a" + n, "/b" + n}));
    setter->setRestarts(3 + round);
    EXPECT_EQ(reader->getRestarts(), 3 + round);
    setter->setBandwidthThrottle(1000000u * round);
    EXPECT_EQ(reader->getBandwidthThrottle(), 1000000u * round);
    setter->setLogFileName("base" + n);
    EXPECT_EQ(reader->getLogFileName().rfind("base" + n + "-", 0), 0u) << reader->getLogFileName();
    EXPECT_EQ(reader->getLogFileName(), setter->getLogFileName());
  }
  EXPECT_EQ(chain.middle->getStatus(), chain.upload->getStatus());
  EXPECT_EQ(chain.outer->getStats().transferId, chain.upload->getTransferId());
}

TEST(TransferDecorator, FailuresOfTheRealTransferReachTheCallerUnchanged) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  Chain chain;
  // No servers: the start is refused by the transfer itself.
  EXPECT_THROW(chain.outer->start(), Brevanto::Dvt::ValidationException);
  EXPECT_EQ(chain.outer->getStatus(), chain.upload->getStatus());
  // A cancel before any start ends the real transfer, whichever layer is asked.
  EXPECT_FALSE(chain.outer->cancel());
  EXPECT_EQ(chain.upload->getStatus(), Brevanto::Dvt::CANCELED);
}

TEST(TransferDecorator, TheOutermostLayerOwnsTheChain) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  std::weak_ptr<Transfer> upload;
  std::weak_ptr<Transfer> middle;
  std::shared_ptr<Transfer> outer;
  {
    Chain chain;
    upload = chain.upload;
    middle = chain.middle;
    outer = chain.outer;
  }
  EXPECT_FALSE(upload.expired()) << "the outer layer keeps the ones inside alive";
  EXPECT_FALSE(middle.expired());
  outer.reset();
  EXPECT_TRUE(middle.expired());
  EXPECT_TRUE(upload.expired());
}

TEST(TransferDecorator, NeedsATransferToWrap) {
  EXPECT_THROW(TransferDecorator(nullptr), std::invalid_argument);
}

}  // namespace
