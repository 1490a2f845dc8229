#pragma once
// NetworkFolderListener: tells the hot folder generator of a folder on a
// network file system when the machine's network goes away
// (NETWORK_DISCONNECTED) and comes back (NETWORK_CONNECTED), from the
// command bus's "Network connectivity changed" messages. A folder on a local
// file system is not followed at all. Only a change is republished: the
// network counts as up at start, so a first "connected" is no news, and a
// repeated state is dropped; each connect therefore follows a disconnect.
// Deliveries the bus queued before the listener stopped may run later: they
// reach it through its presence, never once it is gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/module/presence.h"
#include "foundation/module/user_command_message.h"
#include "foundation/qsk/qsk_broadcast_signal_pool.h"

class NetworkFolderListener {
 public:
  NetworkFolderListener(fileops::FilePath folder,
                        std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool);
  // Stops, so no delivery reaches a listener on its way out.
  virtual ~NetworkFolderListener();
  NetworkFolderListener(const NetworkFolderListener&) = delete;
  NetworkFolderListener& operator=(const NetworkFolderListener&) = delete;

  // Subscribes to the command bus ("14IEventNotifier") for a network folder.
  void start();
  virtual void stop();
  virtual bool isNetworkFolder() = 0;
  bool isSubscribed() const;
  // The last state published (true before any): the pool's workers may
  // deliver a loss and the return after it in either order, so a receiver
  // acts on this rather than on the signal it heard.
  bool isConnected() const;

 protected:
  const fileops::FilePath& folder() const { return folder_; }
  virtual void notifyConnected();
  virtual void notifyDisconnected();

 private:
  void onNetworkChange(const UserCommandMessage& message);

  const fileops::FilePath folder_;
  std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool_;
  mutable std::mutex mutex_;
  std::uint64_t subscription_ = 0;
  bool subscribed_ = false;
  bool connected_ = true;  // the last state published
  std::shared_ptr<logger::logger> log_;
  Presence<NetworkFolderListener> presence_{this};
};

// The Linux form: a folder is on the network when its file system, by
// statfs or by the mount holding it in the mount table, is one of NFS,
// CIFS/SMB, 9p, Ceph, GlusterFS, sshfs and their kind.
class LinuxNetworkFolderListener : public NetworkFolderListener {
 public:
  static constexpr char kMountInfo[] = "/proc/self/mountinfo";

  LinuxNetworkFolderListener(fileops::FilePath folder,
                             std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool,
                             std::string mountInfoPath = kMountInfo);

  bool isNetworkFolder() override;

  static bool isNetworkFileSystem(const std::string& type);
  // The file system type of the mount that holds `path` (absolute, links
  // resolved) in a mount table of the mountinfo form; empty when none does.
  static std::string fileSystemOf(const std::string& mountInfo, const std::string& path);

 private:
  const std::string mountInfoPath_;
};
