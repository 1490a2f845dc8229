// Network folders: which mount holds a folder (mount-table fixtures), which
// changes of the network reach the hot folder generator, and a watched
// network folder's files added while the network was away going up once it
// is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "framework/process/task_scheduler.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/autodelivery/file_events.h"
#include "user/autodelivery/hot_folder_generator.h"
#include "user/autodelivery/linux_file_monitor.h"
#include "user/autodelivery/network_folder_listener.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::TempDir;
using brevanto::test::wait_until;

constexpr char kMountTable[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "25 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 22 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "40 22 0:40 / /mnt/nas rw,relatime shared:5 - nfs4 filer:/export rw,vers=4.2\n"
    "41 40 8:3 / /mnt/nas/scratch rw - xfs /dev/sdb1 rw\n"
    "42 22 0:41 / /mnt/nas-local rw - ext4 /dev/sdc1 rw\n"
    "43 22 0:42 /share /mnt/team\\040drive rw - cifs //server/share rw\n"
    "44 22 0:43 / /srv/remote rw - ext4 /dev/sdd1 rw\n"
    "45 44 0:44 / /srv/remote rw,nosuid,nodev - fuse.sshfs alice@host: rw\n"
    "46 22 0:45 / /media/vm rw - 9p hostshare rw,trans=virtio\n"
    "47 22 0:46 / /ceph rw - ceph 10.0.0.1:/ rw\n"
    "48 22 0:47 / /gluster rw - fuse.glusterfs gl:/vol rw\n"
    "malformed line without the separator\n";

TEST(NetworkFolderTest, TheMountHoldingAFolderGivesItsFileSystem) {
  const struct {
    const char* path;
    const char* type;
    bool network;
  } cases[] = {
      {"/home/alice/outbox", "ext4", false},
      {"/mnt/nas", "nfs4", true},
      {"/mnt/nas/projects/2026", "nfs4", true},
      {"/mnt/nas/scratch/today", "xfs", false},  // a local disk mounted inside
      {"/mnt/nas-local/outbox", "ext4", false},  // a name prefix is no mount
      {"/mnt/team drive/outbox", "cifs", true},  // escaped space
      {"/srv/remote/data", "fuse.sshfs", true},  // the later mount hides the earlier
      {"/media/vm/share", "9p", true},
      {"/ceph/volumes", "ceph", true},
      {"/gluster/x", "fuse.glusterfs", true},
      {"/tmp/outbox", "ext4", false},
  };
  for (const auto& c : cases) {
    const std::string type = LinuxNetworkFolderListener::fileSystemOf(kMountTable, c.path);
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(LinuxNetworkFolderListener::isNetworkFileSystem(type), c.network) << c.path;
  }
  EXPECT_EQ(LinuxNetworkFolderListener::fileSystemOf("", "/home"), "");
  for (const char* type : {"nfs", "smb3", "smbfs", "glusterfs", "sshfs"})
    EXPECT_TRUE(LinuxNetworkFolderListener::isNetworkFileSystem(type)) << type;
  for (const char* type : {"tmpfs", "overlay", "btrfs", "fuse", ""})
    EXPECT_FALSE(LinuxNetworkFolderListener::isNetworkFileSystem(type)) << type;
}

// A mount table in which `folder` is on NFS (or on ext4).
std::string tableWith(const fs::path& folder, const char* type) {
  return std::string("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + "40 22 0:40 / " +
         fs::canonical(folder).string() + " rw - " + type + " filer:/export rw\n";
}

void announce(IEventNotifier& bus, const char* connected) {
  UserCommandMessage message(UserCommandType::NETWORK_CONNECTIVITY_CHANGED);
  if (connected) message.setParam(user_command_params::kNetworkIsConnected, connected);
  bus.notify(message);
}

class NetworkChangesTest : public ::testing::Test {
 protected:
  NetworkChangesTest() {
    ioc::Container::add<IEventNotifier>(bus_);
    pool_->connect(NETWORK_CONNECTED, std::function<void()>([this] { ++connected_; }));
    pool_->connect(NETWORK_DISCONNECTED, std::function<void()>([this] { ++disconnected_; }));
  }
  ~NetworkChangesTest() override {
    pool_->stopAll();
    bus_->stop();
    ioc::Container::clear();
  }

  std::unique_ptr<LinuxNetworkFolderListener> listenerOn(const char* type) {
    const auto table = tables_.write("mountinfo", tableWith(folder_.path(), type));
    return std::make_unique<LinuxNetworkFolderListener>(fileops::FilePath(folder_.str()), pool_,
                                                        table.string());
  }

  // Announces twice and waits for a subscriber made between the two to see
  // the second: the bus delivers in order, so the listener has had both.
  bool announcedPastTheListener(const char* connected) {
    announce(*bus_, connected);
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    const auto id = bus_->subscribe(UserCommandType::NETWORK_CONNECTIVITY_CHANGED,
                                    [delivered](const UserCommandMessage&) { *delivered = true; });
    announce(*bus_, connected);
    const bool seen = wait_until([&] { return delivered->load(); });
    bus_->unsubscribe(id);
    return seen;
  }

  TempDir folder_;
  TempDir tables_;
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_ =
      std::make_shared<bv::qsk::BroadcastSignalPool>();
  std::atomic<int> connected_{0};
  std::atomic<int> disconnected_{0};
};

TEST_F(NetworkChangesTest, OnlyChangesOfANetworkFolderAreRepublished) {
  auto listener = listenerOn("nfs4");
  ASSERT_TRUE(listener->isNetworkFolder());
  listener->start();
  ASSERT_TRUE(listener->isSubscribed());
  // Up at start: the first "true" is no news; "TRUE" and a missing word
  // count as down, once.
  for (const char* word :
       std::vector<const char*>{"true", "false", "false", "TRUE", nullptr, "true", "true", "false"})
    announce(*bus_, word);
  ASSERT_TRUE(wait_until([&] { return connected_ == 1 && disconnected_ == 2; }));
  // A change after them all: once it is in, nothing else is on its way.
  announce(*bus_, "true");
  ASSERT_TRUE(wait_until([&] { return connected_ == 2; }));
  EXPECT_EQ(disconnected_, 2);

  listener->stop();
  EXPECT_FALSE(listener->isSubscribed());
  ASSERT_TRUE(announcedPastTheListener("false"));
  EXPECT_EQ(disconnected_, 2);
}

TEST_F(NetworkChangesTest, ALocalFolderIsNotFollowed) {
  auto listener = listenerOn("ext4");
  EXPECT_FALSE(listener->isNetworkFolder());
  listener->start();
  EXPECT_FALSE(listener->isSubscribed());
  ASSERT_TRUE(announcedPastTheListener("false"));
  EXPECT_EQ(disconnected_, 0);
  listener->stop();
}

// The generator with its folder seen as on NFS through a mount-table file,
// counting its monitor's stops and the network changes it has dealt with;
// with `lossHeardLate`, the loss's delivery waits until the return after it
// has been dealt with, as the pool's workers may order them.
class NetworkHotFolder : public HotFolderGenerator {
 public:
  explicit NetworkHotFolder(std::string table) : table_(std::move(table)) {}
  std::atomic<int> stops{0};
  std::atomic<int> returns{0};
  std::atomic<int> losses{0};
  std::atomic<bool> lossHeardLate{false};

 protected:
  class CountedMonitor : public LinuxFileMonitor {
   public:
    CountedMonitor(std::shared_ptr<bv::qsk::BroadcastSignalPool> pool, std::atomic<int>& stops)
        : LinuxFileMonitor(std::move(pool)), stops_(stops) {}
    void stop() override {
      LinuxFileMonitor::stop();
      ++stops_;
    }

   private:
    std::atomic<int>& stops_;
  };

  std::shared_ptr<FileMonitor> makeMonitor(
      const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) override {
    return std::make_shared<CountedMonitor>(pool, stops);
  }
  std::shared_ptr<NetworkFolderListener> makeNetworkListener(
      const std::string& folder,
      const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) override {
    return std::make_shared<LinuxNetworkFolderListener>(fileops::FilePath(folder), pool, table_);
  }
  void onNetworkConnected() override {
    HotFolderGenerator::onNetworkConnected();
    ++returns;
  }
  void onNetworkDisconnected() override {
    if (lossHeardLate) {
      EXPECT_TRUE(wait_until([&] { return returns > 0; })) << "the return";
    }
    HotFolderGenerator::onNetworkDisconnected();
    ++losses;
  }

 private:
  const std::string table_;
};

TEST_F(NetworkChangesTest, FilesAddedWhileTheNetworkWasAwayGoUpOnceItIsBack) {
  const struct {
    const char* shows;
    bool lossHeardLate;
  } cases[] = {
      {"the loss dealt with before the return", false},
      {"the loss dealt with after the return", true},
  };
  TempDir config;
  ASSERT_TRUE(brevanto::test::registerJsonConfig(config, R"({"file-detection-retry": 2})"));
  auto tasks = std::make_shared<TaskScheduler>(std::chrono::milliseconds(50));
  tasks->start();
  ioc::Container::add<TaskScheduler>(tasks);
  const std::string table = tables_.write("mountinfo", tableWith(folder_.path(), "nfs")).string();

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    const fs::path folder = folder_.path() / ("case-" + std::to_string(++n));
    fs::create_directories(folder);
    const auto write = [&](const std::string& name) { std::ofstream(folder / name) << name; };
    std::mutex mutex;
    std::vector<std::string> handed;
    auto generator = std::make_shared<NetworkHotFolder>(table);
    generator->lossHeardLate = c.lossHeardLate;
    generator->setTransferCallback([&](const std::vector<fileops::FilePath>& batch, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& file : batch) handed.push_back(fs::path(file.toString()).filename());
      return true;
    });
    generator->startMonitor(folder.string());
    const auto handedNow = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return handed;
    };
    const auto has = [&](const std::string& name) {
      const auto now = handedNow();
      return std::find(now.begin(), now.end(), name) != now.end();
    };
    // The watches are set up on the monitor's thread: probe until seen.
    int probes = 0;
    ASSERT_TRUE(wait_until([&] {
      write("probe-" + std::to_string(++probes));
      return !handedNow().empty();
    }));

    announce(*bus_, "false");
    // The monitor stops on a worker of the generator's pool: the drop waits.
    if (!c.lossHeardLate) {
      ASSERT_TRUE(wait_until([&] { return generator->stops == 1; }));
    }
    write("while-away.txt");
    announce(*bus_, "true");
    ASSERT_TRUE(wait_until([&] { return has("while-away.txt"); }));
    ASSERT_TRUE(wait_until([&] { return generator->losses == 1; }));
    // Whichever came last, the network is back: the folder is watched.
    write("after.txt");
    EXPECT_TRUE(wait_until([&] { return has("after.txt"); }));

    generator->stop();
    const auto all = handedNow();
    EXPECT_EQ(std::count(all.begin(), all.end(), "while-away.txt"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "after.txt"), 1);
    for (int i = 1; i <= probes; ++i)
      EXPECT_LE(std::count(all.begin(), all.end(), "probe-" + std::to_string(i)), 1) << i;
  }
  tasks->stop();
}

}  // namespace
