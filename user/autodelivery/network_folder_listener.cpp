/*
 * Turns the command bus's connectivity messages into signals on a shared pool, for a folder that
 * lies on a network file system. start asks the derived class whether the folder qualifies and
 * then subscribes; each message passes onNetworkChange, which compares it with the last state and
 * broadcasts only a change. One mutex guards the subscription and that state, and is released
 * before a signal goes out. The Linux class decides by the statfs magic number first and by the
 * mount table second.
 */
#include "user/autodelivery/network_folder_listener.h"

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "user/autodelivery/file_events.h"

NetworkFolderListener::NetworkFolderListener(
    fileops::FilePath folder, std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool)
    : folder_(std::move(folder)),
      signalPool_(std::move(signalPool)),
      log_(logger::getLogger("NetworkFolderListener")) {}

// Leaving the presence comes first, so a delivery that runs during the unsubscribe no longer gets
// in. The call to stop runs this class's version even if a derived class overrides it, since the
// derived part is already destroyed.
NetworkFolderListener::~NetworkFolderListener() {
  presence_.leave();
  try {
    stop();
  } catch (const std::exception&) {
    // The bus went first: nothing reaches this listener any more.
  }
}

void NetworkFolderListener::start() {
  if (!isNetworkFolder()) return;
  // Fetched before any state changes: if the lookup throws, the listener stays unsubscribed and
  // start can be called again.
  const auto bus = ioc::Container::get<IEventNotifier>();
  std::lock_guard<std::mutex> lock(mutex_);
  if (subscribed_) return;
  subscription_ = bus->subscribe(UserCommandType::NETWORK_CONNECTIVITY_CHANGED,
                                 presence_.bind(&NetworkFolderListener::onNetworkChange));
  // Set only once subscribe has returned, so subscription_ holds a real id whenever this flag is
  // true.
  subscribed_ = true;
  if (log_->isEnabled(logger::DEBUG))
    log_->debug("Following the network of folder ", folder_.toString());
}

void NetworkFolderListener::stop() {
  std::uint64_t subscription = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!subscribed_) return;
    subscribed_ = false;
    subscription = subscription_;
  }
  // Called with the mutex released, so an onNetworkChange waiting for it is not held up by the
  // bus.
  ioc::Container::get<IEventNotifier>()->unsubscribe(subscription);
}

bool NetworkFolderListener::isSubscribed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribed_;
}

bool NetworkFolderListener::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void NetworkFolderListener::onNetworkChange(const UserCommandMessage& message) {
  // Anything but the exact text "true" counts as disconnected.
  const bool connected = message.getParam(user_command_params::kNetworkIsConnected) == "true";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A delivery already queued when stop ran, or no change.
    if (!subscribed_ || connected == connected_) return;
    // Stored before the broadcast, so a receiver that asks isConnected does not see the older
    // state. From the start, the messages true, false, false, true give one disconnect and one
    // connect.
    connected_ = connected;
  }
  if (connected) {
    notifyConnected();
  } else {
    notifyDisconnected();
  }
}

void NetworkFolderListener::notifyConnected() { signalPool_->broadcast(NETWORK_CONNECTED); }

void NetworkFolderListener::notifyDisconnected() { signalPool_->broadcast(NETWORK_DISCONNECTED); }

namespace {

// statfs magic numbers of network file systems.
constexpr std::array<unsigned long, 9> kNetworkMagic = {
    0x6969,      // nfs
    0x517B,      // smbfs
    0xFF534D42,  // cifs
    0xFE534D42,  // smb2/3
    0x01021997,  // 9p
    0x00C36400,  // ceph
    0x564C,      // ncp
    0x5346414F,  // afs
    0x73757245,  // coda
};

// Mount points in the table escape space, tab, newline and backslash as
// three octal digits.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound keeps all three digits inside the field; an incomplete escape is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<long>(i) + 1,
                    field.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // For "my\040share" the digits 040 are octal for 32, a space, giving "my share".
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool holds(const std::string& mountPoint, const std::string& path) {
  // The root needs its own case: for "/home" the check below would look for a slash at index 1 and
  // find 'h'.
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  // The match must end at a path component: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

LinuxNetworkFolderListener::LinuxNetworkFolderListener(
    fileops::FilePath folder, std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool,
    std::string mountInfoPath)
    : NetworkFolderListener(std::move(folder), std::move(signalPool)),
      mountInfoPath_(std::move(mountInfoPath)) {}

bool LinuxNetworkFolderListener::isNetworkFileSystem(const std::string& type) {
  static const std::vector<std::string> kTypes = {
      "nfs",          "nfs4",           "cifs",          "smb3",        "smbfs",
      "9p",           "ceph",           "glusterfs",     "sshfs",       "afs",
      "ncpfs",        "coda",           "lustre",        "gpfs",        "beegfs",
      "ocfs2",        "gfs2",           "davfs",         "fuse.sshfs",  "fuse.ceph",
      "fuse.cephfs",  "fuse.glusterfs", "fuse.s3fs",     "fuse.rclone", "fuse.davfs2",
      "fuse.gcsfuse", "fuse.smbnetfs",  "fuse.curlftpfs"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::string LinuxNetworkFolderListener::fileSystemOf(const std::string& mountInfo,
                                                     const std::string& path) {
  std::istringstream lines(mountInfo);
  std::string line;
  std::string best;
  std::size_t bestLength = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string field; fields >> field;) parts.push_back(field);
    // id parent major:minor root mount-point options [optional...] - type source ...
    const auto dash = std::find(parts.begin(), parts.end(), "-");
    // Six fixed fields come before the optional ones, so the dash sits at index 6 or later, and
    // the type right after it. In "36 35 0:40 / /mnt/nas rw shared:1 - nfs4 srv:/x rw" the dash is
    // at 7 and the type at 8.
    if (parts.size() < 5 || dash == parts.end() || dash + 1 == parts.end() ||
        dash - parts.begin() < 6) {
      continue;
    }
    const std::string mountPoint = unescapeMountField(parts[4]);
    // A later mount over the same point hides the earlier one.
    if (holds(mountPoint, path) && (!found || mountPoint.size() >= bestLength)) {
      // The longest mount point wins: with "/" on ext4 and "/mnt/nas" on nfs4, "/mnt/nas/in" gives
      // nfs4.
      found = true;
      bestLength = mountPoint.size();
      best = *(dash + 1);
    }
  }
  return best;
}

bool LinuxNetworkFolderListener::isNetworkFolder() {
  std::error_code error;
  // Resolves links, so the mount of the real folder is judged; the last parts of the path need not
  // exist.
  const auto resolved = std::filesystem::weakly_canonical(folder().toString(), error);
  const std::string path = error ? folder().toString() : resolved.string();
  struct statfs info {};
  if (::statfs(path.c_str(), &info) == 0 &&
      std::find(kNetworkMagic.begin(), kNetworkMagic.end(),
                static_cast<unsigned long>(info.f_type)) != kNetworkMagic.end()) {
    return true;
  }
  std::ifstream in(mountInfoPath_);
  std::stringstream table;
  table << in.rdbuf();
  const std::string type = fileSystemOf(table.str(), path);
  // If the table can't be read, the type is empty, matches nothing, and the folder counts as
  // local.
  return isNetworkFileSystem(type);
}
