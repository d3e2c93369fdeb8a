// What Linux adds to the POSIX layer: what an open file is kept on, followed
// through partitions, loop devices, device-mapper and RAID devices and btrfs
// to the devices at the bottom; and what /proc tells of the descriptors the
// process was given.
//
// The kernel's word comes first: a loop device says which file is behind it
// by its device and inode numbers, in any mount namespace and whether or not
// the file still has a name. A name the device tree prints is used only where
// what it opens is checked to be what the kernel describes. Where nothing
// can be asked, what a device is kept on is unknown, never taken as nothing.
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

namespace padweave {
namespace {

template <std::size_t size>
using Text = std::array<char, size>;

// Sizes in the device tree count sectors of 512 bytes, whatever the device's
// own sector size.
constexpr std::uint64_t kSectorBytes = 512;

// A name under /sys or /dev that the walk makes: a folder of the device
// tree, a device's own name (at most 255 bytes) and a file in it. The walk
// keeps such names on the stack, a few at a time, so they are sized for what
// they hold, not for PATH_MAX: a run must work on a small stack.
constexpr std::size_t kTreeName = 512;

// Reads a short file of the device tree or /proc, without its last line
// end; false where it cannot, with errno telling why. A longer file is cut
// to what fits, with room kept for the terminator.
template <std::size_t size>
bool readShort(const char* path, Text<size>& text) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const ssize_t got = read(descriptor, text.data(), size - 1);
  const int error = errno;
  close(descriptor);
  if (got < 0) {
    errno = error;
    return false;
  }
  auto length = static_cast<std::size_t>(got);
  if (length > 0 && text[length - 1] == '\n') {
    --length;
  }
  text[length] = '\0';
  return true;
}

// Calls visit(name, listing) for each entry of a folder but "." and "..";
// false where the folder cannot be listed to its end, with errno telling why.
template <typename Visit>
bool forEachEntry(const char* folder, Visit visit) {
  const int listing = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return false;
  }
  alignas(dirent64) Text<2048> entries{};
  ssize_t got = 0;
  while ((got = getdents64(listing, entries.data(), entries.size())) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        visit(entry->d_name, listing);
      }
    }
  }
  const int error = errno;
  close(listing);
  errno = error;
  return got == 0;
}

// The name of one of this process's descriptors under /proc/self.
Text<48> procSelf(const char* folder, int descriptor) {
  Text<48> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/%s/%d", folder, descriptor);
  return path;
}

// A device's number as the device tree writes it ("7:0").
bool readDeviceNumber(const char* path, dev_t& device) {
  Text<32> text{};
  if (!readShort(path, text)) {
    return false;
  }
  char* end = nullptr;
  const unsigned long majorNumber = std::strtoul(text.data(), &end, 10);
  if (end == text.data() || *end != ':') {
    return false;
  }
  const char* minorText = end + 1;
  const unsigned long minorNumber = std::strtoul(minorText, &end, 10);
  if (end == minorText || *end != '\0') {
    return false;
  }
  device = makedev(static_cast<unsigned int>(majorNumber), static_cast<unsigned int>(minorNumber));
  return true;
}

// A number as the device tree writes it ("2048").
bool readNumber(const char* path, std::uint64_t& number) {
  Text<32> text{};
  if (!readShort(path, text)) {
    return false;
  }
  char* end = nullptr;
  number = std::strtoull(text.data(), &end, 10);
  return end != text.data() && *end == '\0';
}

Storage storedFile(std::uint64_t device, std::uint64_t index, bool whole) {
  return {Storage::Kind::File, device, index, whole};
}

Storage blockDevice(dev_t device, bool whole) {
  return {Storage::Kind::BlockDevice, static_cast<std::uint64_t>(device), 0, whole};
}

// The device of a file system that holds a file the walk came to.
Storage fileSystemDevice(dev_t device) {
  Storage storage = blockDevice(device, false);
  storage.underFileSystem = true;
  return storage;
}

bool isLoopDevice(dev_t device) { return major(device) == LOOP_MAJOR; }

// A node of block device `device` that the kernel can be asked through, or
// -1: udev's /dev/block/M:m, the name the device tree gives it, and for a
// loop device /dev/loopN. Each is checked to be that device, so a name that
// stands for another device, or none, is never asked. `shut` tells whether a
// node of the device is there but could not be opened (an ordinary user's
// lot), as against no node at all (a /dev of a container's own).
int openDeviceNode(dev_t device, const char* base, bool& shut) {
  std::array<Text<kTreeName>, 3> candidates{};
  std::snprintf(candidates[0].data(), candidates[0].size(), "/dev/block/%u:%u", major(device),
                minor(device));
  Text<96> uevent{};
  std::snprintf(uevent.data(), uevent.size(), "%s/uevent", base);
  Text<512> event{};
  if (readShort(uevent.data(), event)) {
    const char* name = std::strstr(event.data(), "DEVNAME=");
    if (name != nullptr) {
      const std::size_t length = std::strcspn(name + 8, "\n");
      std::snprintf(candidates[1].data(), candidates[1].size(), "/dev/%.*s",
                    static_cast<int>(length), name + 8);
    }
  }
  if (isLoopDevice(device)) {
    std::snprintf(candidates[2].data(), candidates[2].size(), "/dev/loop%u", minor(device));
  }
  for (const Text<kTreeName>& candidate : candidates) {
    if (candidate[0] == '\0') {
      continue;
    }
    const int node = open(candidate.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (node >= 0 && fstat(node, &status) == 0 && S_ISBLK(status.st_mode) &&
        status.st_rdev == device) {
      return node;
    }
    if (node >= 0) {
      close(node);
    } else if (stat(candidate.data(), &status) == 0 && S_ISBLK(status.st_mode) &&
               status.st_rdev == device) {
      shut = true;
    }
  }
  return -1;
}

// The file the device tree at `base` names behind a loop device, opened
// with `flags`, its name left in `backing`; -1 where there is none or it
// cannot be opened.
int openBackingFile(const char* base, int flags, Text<PATH_MAX>& backing) {
  Text<kTreeName> path{};
  std::snprintf(path.data(), path.size(), "%s/loop/backing_file", base);
  if (!readShort(path.data(), backing)) {
    return -1;
  }
  return open(backing.data(), flags | O_CLOEXEC);
}

// The device tree's folder of block device `device`.
Text<64> treeFolder(const char* sysfs, dev_t device) {
  Text<64> base{};
  std::snprintf(base.data(), base.size(), "%s/dev/block/%u:%u", sysfs, major(device),
                minor(device));
  return base;
}

// Follows what a file or a block device is kept on, recording each thing in
// the identity: the file itself and the device of its file system; for a
// loop device, the file or device behind it, whose bytes it is; a
// partition's disk; the devices under a device-mapper or RAID device; each
// device of a btrfs file system. The identity's own list is the work list,
// each device on it followed once, so the walk needs no memory but the
// stack's and ends when the list is full or the stack too deep; the file
// then counts as held by any device. A device that cannot be followed is
// marked so: what it is kept on is unknown.
class StackWalk {
 public:
  StackWalk(FileIdentity& identity, const char* sysfs) : identity_(identity), sysfs_(sysfs) {}

  void fromFile(int descriptor, dev_t device, ino_t index) {
    add(storedFile(device, index, true), 0);
    const std::uint32_t type = addFileSystem(descriptor, device, 1);
    identity_.view = type == OVERLAYFS_SUPER_MAGIC || type == FUSE_SUPER_MAGIC;
    followAll();
  }

  // `descriptor` is the device's own, where the run has it open, or -1.
  void fromDevice(dev_t device, int descriptor) {
    add(blockDevice(device, true), 0);
    ownDescriptor_ = descriptor;
    followAll();
  }

 private:
  void followAll() {
    for (std::size_t i = 0; i < identity_.storageCount; ++i) {
      const Storage storage = identity_.storage[i];
      if (storage.kind != Storage::Kind::BlockDevice || major(storage.device) == 0) {
        continue;
      }
      const auto device = static_cast<dev_t>(storage.device);
      const Text<64> base = treeFolder(sysfs_, device);
      // Missing here is not "nothing under it": the device tree may be
      // hidden, or not mounted at all.
      const bool inTree = access(base.data(), F_OK) == 0;
      const int below = depth_[i] + 1;
      underFileSystem_ = storage.underFileSystem;
      bool partition = false;
      // A loop device can be asked itself; any other needs the tree.
      bool followed = inTree ? addDiskOfPartition(base.data(), below, partition) &&
                                   addDevicesIn(base.data(), "slaves", below)
                             : isLoopDevice(device);
      if (isLoopDevice(device) && !partition) {
        followed = addBehindLoop(device, i == 0 ? ownDescriptor_ : -1, base.data(), inTree,
                                 storage.whole, below) &&
                   followed;
      }
      if (!followed) {
        markUnfollowed(i);
      }
    }
  }

  void add(Storage storage, int depth) {
    storage.underFileSystem = storage.underFileSystem || underFileSystem_;
    if (depth > FileIdentity::kDeepestStack) {
      identity_.anyDevice = true;
    } else if (identity_.add(storage)) {
      depth_[identity_.storageCount - 1] = depth;
    }
  }

  void markUnfollowed(std::size_t at) { identity_.storage[at].unfollowed = true; }

  void markUnfollowed(const Storage& storage) {
    for (std::size_t i = 0; i < identity_.storageCount; ++i) {
      if (identity_.storage[i].sameAs(storage)) {
        markUnfollowed(i);
      }
    }
  }

  // The device of a file's file system, open on `descriptor` (which may be
  // an O_PATH one), and for btrfs the devices that hold it. Returns the
  // file system's type where it had to be asked (an anonymous device
  // number), or 0.
  std::uint32_t addFileSystem(int descriptor, dev_t device, int depth) {
    const bool outer = underFileSystem_;
    underFileSystem_ = true;
    const std::uint32_t type = addFileSystemDevices(descriptor, device, depth);
    underFileSystem_ = outer;
    return type;
  }

  std::uint32_t addFileSystemDevices(int descriptor, dev_t device, int depth) {
    const Storage fileSystem = blockDevice(device, false);
    add(fileSystem, depth);
    if (major(device) != 0) {
      return 0;
    }
    // An anonymous device number: a file system kept in memory, on the
    // network, behind FUSE or overlay, none of which the tool can follow;
    // or btrfs, which numbers each of its file systems so, whichever
    // devices hold it.
    struct statfs about {};
    const bool known = fstatfs(descriptor, &about) == 0 &&
                       (static_cast<std::uint32_t>(about.f_type) != BTRFS_SUPER_MAGIC ||
                        addBtrfsDevices(descriptor, depth));
    if (!known) {
      markUnfollowed(fileSystem);
    }
    return known ? static_cast<std::uint32_t>(about.f_type) : 0;
  }

  // What is behind loop device `device`, as the device itself tells:
  // through the run's own descriptor of it, or a node of it. Where a node is
  // there but cannot be opened (an ordinary user), the device tree's path to
  // its file is believed only where what it opens has the device's size;
  // where there is no node at all (a container's own /dev, whose /sys may
  // print the host's paths), nothing is. False where nothing can be told.
  bool addBehindLoop(dev_t device, int own, const char* base, bool inTree, bool whole, int depth) {
    bool shut = false;
    const int node = own >= 0 ? own : openDeviceNode(device, base, shut);
    if (node < 0) {
      return shut && addBehindLoopByPath(base, inTree, whole, depth);
    }
    loop_info64 info{};
    const bool asked = ioctl(node, LOOP_GET_STATUS64, &info) == 0;
    const int error = errno;
    if (node != own) {
      close(node);
    }
    if (!asked) {
      // An unbound loop device has nothing behind it.
      return error == ENXIO;
    }
    if (info.lo_rdevice != 0) {
      add(blockDevice(static_cast<dev_t>(info.lo_rdevice), whole), depth);
      return true;
    }
    add(storedFile(info.lo_device, info.lo_inode, whole), depth);
    const auto fileSystem = static_cast<dev_t>(info.lo_device);
    if (major(fileSystem) != 0) {
      add(fileSystemDevice(fileSystem), depth + 1);
      return true;
    }
    // A file system with an anonymous number may be btrfs, which only the
    // file itself can tell: opened by the path the device tree prints, and
    // used only if it is the file the device named. One who may open the
    // device (group disk) need not be allowed to read its file.
    Text<PATH_MAX> backing{};
    const int file = openBackingFile(base, O_PATH, backing);
    struct stat status {};
    if (file >= 0 && fstat(file, &status) == 0 && status.st_dev == fileSystem &&
        status.st_ino == info.lo_inode) {
      addFileSystemOfFile(file, backing, fileSystem, depth + 1);
    } else {
      add(fileSystemDevice(fileSystem), depth + 1);
      markUnfollowed(blockDevice(fileSystem, false));
    }
    if (file >= 0) {
      close(file);
    }
    return true;
  }

  bool addBehindLoopByPath(const char* base, bool inTree, bool whole, int depth) {
    Text<96> path{};
    std::snprintf(path.data(), path.size(), "%s/loop", base);
    if (inTree && access(path.data(), F_OK) != 0 && errno == ENOENT) {
      // The device tree shows a loop device with nothing bound to it.
      return true;
    }
    // O_PATH needs no permission to read the file, only to reach it.
    Text<PATH_MAX> backing{};
    const int file = openBackingFile(base, O_PATH, backing);
    struct stat status {};
    bool known = file >= 0 && fstat(file, &status) == 0 && hasTheSizeOf(base, status);
    if (known && S_ISBLK(status.st_mode)) {
      add(blockDevice(status.st_rdev, whole), depth);
    } else if (known) {
      add(storedFile(status.st_dev, status.st_ino, whole), depth);
      addFileSystemOfFile(file, backing, status.st_dev, depth + 1);
    }
    if (file >= 0) {
      close(file);
    }
    return known;
  }

  // The file system `device` of a loop device's file, open on `file` with
  // O_PATH, which needs no permission to read it, and named `backing`. An
  // O_PATH descriptor takes no ioctl, and btrfs is asked by one: a file
  // system with an anonymous number is asked through the file's folder,
  // where that is on the same one.
  void addFileSystemOfFile(int file, Text<PATH_MAX>& backing, dev_t device, int depth) {
    const int folder = major(device) == 0 ? openFolderOn(backing, device) : -1;
    addFileSystem(folder >= 0 ? folder : file, device, depth);
    if (folder >= 0) {
      close(folder);
    }
  }

  // The folder of file `path`, opened, where it is on file system `device`
  // (each btrfs subvolume has a number of its own, so the folder is then in
  // the file's subvolume); -1 otherwise. Cuts `path` to the folder's name.
  static int openFolderOn(Text<PATH_MAX>& path, dev_t device) {
    char* slash = std::strrchr(path.data(), '/');
    if (slash == nullptr) {
      return -1;
    }
    slash[slash == path.data() ? 1 : 0] = '\0';
    const int folder = open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (folder >= 0 && (fstat(folder, &status) != 0 || status.st_dev != device)) {
      close(folder);
      return -1;
    }
    return folder;
  }

  // Whether a file or device has the size loop device `base` shows for what
  // is behind it: its length past the offset, cut at the size limit.
  bool hasTheSizeOf(const char* base, const struct stat& status) {
    Text<96> path{};
    std::uint64_t sectors = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::uint64_t length = 0;
    const auto read = [&](const char* name, std::uint64_t& number) {
      std::snprintf(path.data(), path.size(), "%s/%s", base, name);
      return readNumber(path.data(), number);
    };
    if (!read("size", sectors) || !read("loop/offset", offset) || !read("loop/sizelimit", limit)) {
      return false;
    }
    if (S_ISREG(status.st_mode)) {
      length = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISBLK(status.st_mode)) {
      std::uint64_t deviceSectors = 0;
      Text<96> device{};
      std::snprintf(device.data(), device.size(), "%s/dev/block/%u:%u/size", sysfs_,
                    major(status.st_rdev), minor(status.st_rdev));
      if (!readNumber(device.data(), deviceSectors)) {
        return false;
      }
      length = deviceSectors * kSectorBytes;
    } else {
      return false;
    }
    length = length > offset ? length - offset : 0;
    if (limit != 0 && limit < length) {
      length = limit;
    }
    return length / kSectorBytes == sectors;
  }

  // A partition's disk, the folder above it in the device tree. False
  // where the tree cannot tell.
  bool addDiskOfPartition(const char* base, int depth, bool& partition) {
    Text<96> path{};
    std::snprintf(path.data(), path.size(), "%s/partition", base);
    partition = access(path.data(), F_OK) == 0;
    if (!partition) {
      return errno == ENOENT;
    }
    dev_t disk = 0;
    std::snprintf(path.data(), path.size(), "%s/../dev", base);
    if (!readDeviceNumber(path.data(), disk)) {
      return false;
    }
    add(blockDevice(disk, false), depth);
    return true;
  }

  // Each device listed in a folder of the device tree, by its "dev" file; a
  // folder that is not there lists none. False where one cannot be read.
  bool addDevicesIn(const char* base, const char* folder, int depth) {
    Text<kTreeName> path{};
    std::snprintf(path.data(), path.size(), "%s/%s", base, folder);
    bool allRead = true;
    const bool listed = forEachEntry(path.data(), [&](const char* name, int /*listing*/) {
      Text<kTreeName> dev{};
      std::snprintf(dev.data(), dev.size(), "%s/%s/%s/dev", base, folder, name);
      dev_t under = 0;
      if (readDeviceNumber(dev.data(), under)) {
        add(blockDevice(under, false), depth);
      } else {
        allRead = false;
      }
    });
    return allRead && (listed || errno == ENOENT);
  }

  // Each device of the btrfs file system that `descriptor` is on, as its
  // folder in the device tree lists them. False where they cannot be told.
  bool addBtrfsDevices(int descriptor, int depth) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) != 0) {
      return false;
    }
    const unsigned char* id = info.fsid;
    Text<96> base{};
    std::snprintf(
        base.data(), base.size(),
        "%s/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", sysfs_,
        id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
        id[12], id[13], id[14], id[15]);
    return access(base.data(), F_OK) == 0 && addDevicesIn(base.data(), "devices", depth);
  }

  FileIdentity& identity_;
  const char* sysfs_;
  int ownDescriptor_ = -1;
  // How deep in the stack each of the identity's things was found.
  std::array<int, FileIdentity::kMostStorage> depth_{};
  // Whether what is added now lies below a file system.
  bool underFileSystem_ = false;
};

// Asks for a handle that names the file even where the file system could
// not open it again by it (Linux 6.5), as overlays and most others give;
// older C libraries do not name it yet.
#if defined(AT_HANDLE_FID)
constexpr int kHandleToName = AT_HANDLE_FID;
#else
constexpr int kHandleToName = 0x200;
#endif

// A file system's UUID, as FS_IOC_GETFSUUID (Linux 6.5) tells it; older
// kernel headers do not name it yet.
struct FileSystemUuid {
  std::uint8_t length;
  std::array<std::uint8_t, 16> uuid;
};
constexpr unsigned long kGetFileSystemUuid = _IOR(0x15, 0, FileSystemUuid);

// How an overlay writes its handles: a header, the real file system's UUID,
// and the real file's own handle. The aligned form has three bytes of
// padding before the header, so that the real handle is aligned.
constexpr int kOverlayHandle = 0xfb;
constexpr int kOverlayHandleAligned = 0xf8;
constexpr std::size_t kOverlayPadding = 3;
constexpr std::size_t kOverlayHeader = 5 + 16;
constexpr std::uint8_t kOverlayVersion = 0;
constexpr std::uint8_t kOverlayMagic = 0xfb;
constexpr std::uint8_t kOverlayUpper = 1U << 2U;

// FNV-1a, forwards or backwards: two digests of one name that share no
// order of bytes.
std::uint64_t digest(const std::uint8_t* bytes, std::size_t length, bool backwards) {
  constexpr std::uint64_t kBasis = 0xcbf29ce484222325U;
  constexpr std::uint64_t kPrime = 0x100000001b3U;
  std::uint64_t hash = kBasis;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= bytes[backwards ? length - 1 - i : i];
    hash *= kPrime;
  }
  return hash;
}

// How a descriptor is open, as /proc tells it ("flags:" in octal).
bool readAccess(int descriptor, Given& given) {
  Text<256> info{};
  if (!readShort(procSelf("fdinfo", descriptor).data(), info)) {
    return false;
  }
  const char* flags = std::strstr(info.data(), "flags:");
  if (flags == nullptr) {
    return false;
  }
  const unsigned long mode = std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE;
  given.reads = mode == O_RDONLY || mode == O_RDWR;
  given.writes = mode == O_WRONLY || mode == O_RDWR;
  return true;
}

// Whether /proc shows `descriptor` holding a flock lock of its own, and one
// that keeps out what `how` keeps out: any lock for an input, an exclusive
// one for a result.
bool holdsFlock(int descriptor, Claim how) {
  Text<4096> info{};
  if (!readShort(procSelf("fdinfo", descriptor).data(), info)) {
    return false;
  }
  for (const char* line = std::strstr(info.data(), "lock:"); line != nullptr;
       line = std::strstr(line + 1, "lock:")) {
    const std::size_t length = std::strcspn(line, "\n");
    const char* flock = std::strstr(line, "FLOCK");
    const char* write = std::strstr(line, "WRITE");
    if (flock != nullptr && flock < line + length &&
        (how == Claim::Shared || (write != nullptr && write < line + length))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void addStoredFile(FileIdentity& identity, int descriptor, std::uint64_t device,
                   std::uint64_t index, const char* sysfs) {
  StackWalk(identity, sysfs)
      .fromFile(descriptor, static_cast<dev_t>(device), static_cast<ino_t>(index));
}

void addBlockDevice(FileIdentity& identity, std::uint64_t device, int descriptor,
                    const char* sysfs) {
  StackWalk(identity, sysfs).fromDevice(static_cast<dev_t>(device), descriptor);
}

Storage kernelName(const unsigned char* uuid, int type, const unsigned char* handle,
                   std::size_t length) {
  constexpr std::size_t kUuidBytes = 16;
  std::array<std::uint8_t, sizeof(std::uint32_t) + MAX_HANDLE_SZ> name{};
  const auto typeBits = static_cast<std::uint32_t>(type);
  std::memcpy(name.data(), &typeBits, sizeof typeBits);
  const std::size_t kept = length < MAX_HANDLE_SZ ? length : MAX_HANDLE_SZ;
  std::memcpy(name.data() + sizeof typeBits, handle, kept);
  const std::size_t nameLength = sizeof typeBits + kept;
  bool anyFileSystem = true;
  for (std::size_t i = 0; i < kUuidBytes; ++i) {
    anyFileSystem = anyFileSystem && uuid[i] == 0;
  }
  return {Storage::Kind::Handle, anyFileSystem ? 0 : digest(uuid, kUuidBytes, false),
          digest(name.data(), nameLength, false), true, digest(name.data(), nameLength, true)};
}

bool realFileOfOverlayHandle(int type, const unsigned char* handle, std::size_t length,
                             Storage& real) {
  if (type != kOverlayHandle && type != kOverlayHandleAligned) {
    return false;
  }
  const std::size_t at = type == kOverlayHandleAligned ? kOverlayPadding : 0;
  if (length < at + kOverlayHeader) {
    return false;
  }
  const unsigned char* header = handle + at;
  const std::size_t size = header[2];
  if (header[0] != kOverlayVersion || header[1] != kOverlayMagic || size <= kOverlayHeader ||
      at + size > length) {
    return false;
  }
  real = kernelName(header + 5, header[4], header + kOverlayHeader, size - kOverlayHeader);
  real.origin = (header[3] & kOverlayUpper) == 0;
  return true;
}

// A file seen through an overlay is known by the real file its handle names;
// one seen through FUSE by nothing of its own, as its daemon numbers its
// files as it likes; any other by its own handle on its own file system.
// A kernel before 6.5 knows no handles that only name, and gives the others
// where the file system can open by them.
void addKernelName(FileIdentity& identity, int descriptor) {
  alignas(file_handle) std::array<std::uint8_t, sizeof(file_handle) + MAX_HANDLE_SZ> space{};
  auto* handle = reinterpret_cast<file_handle*>(space.data());
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  int asked = name_to_handle_at(descriptor, "", handle, &mount, AT_EMPTY_PATH | kHandleToName);
  if (asked != 0 && errno == EINVAL) {
    handle->handle_bytes = MAX_HANDLE_SZ;
    asked = name_to_handle_at(descriptor, "", handle, &mount, AT_EMPTY_PATH);
  }
  if (asked != 0) {
    return;
  }
  Storage real{};
  if (realFileOfOverlayHandle(handle->handle_type, handle->f_handle, handle->handle_bytes, real)) {
    identity.add(real);
  } else if (!identity.view) {
    FileSystemUuid uuid{};
    if (ioctl(descriptor, kGetFileSystemUuid, &uuid) != 0 || uuid.length != uuid.uuid.size()) {
      uuid.uuid.fill(0);
    }
    identity.add(
        kernelName(uuid.uuid.data(), handle->handle_type, handle->f_handle, handle->handle_bytes));
  }
}

std::optional<AccessAcl> accessAcl(const unsigned char* acl, std::size_t length) {
  // As the kernel writes it: a version, then entries of a tag, permission
  // bits and an id, little-endian whatever the machine.
  constexpr std::uint32_t kVersion = 2;
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  constexpr std::uint32_t kOwningGroup = 0x04;
  constexpr std::uint32_t kNamedUser = 0x02;
  constexpr std::uint32_t kNamedGroup = 0x08;
  const auto little = [acl](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i > 0; --i) {
      value = value << 8U | acl[at + i - 1];
    }
    return value;
  };
  if (length < kHeader || (length - kHeader) % kEntry != 0 || little(0, 4) != kVersion) {
    return std::nullopt;
  }
  AccessAcl found;
  for (std::size_t at = kHeader; at < length; at += kEntry) {
    const std::uint32_t tag = little(at, 2);
    if (tag == kOwningGroup) {
      found.owningGroup = little(at + 2, 2) & 07U;
    }
    found.namesOthers = found.namesOthers || tag == kNamedUser || tag == kNamedGroup;
  }
  return found;
}

std::optional<AccessAcl> accessAcl(int descriptor) {
  // Room for 32 entries; an ACL with more is read in part, and then tells
  // nothing: an ordinary mode is believed.
  std::array<unsigned char, 4 + 8 * 32> acl{};
  const ssize_t length = fgetxattr(descriptor, "system.posix_acl_access", acl.data(), acl.size());
  if (length <= 0) {
    return std::nullopt;
  }
  return accessAcl(acl.data(), static_cast<std::size_t>(length));
}

bool readAttributes(int descriptor, Attributes& attributes) {
  constexpr unsigned int kNeeded = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  struct statx status {};
  if (statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kNeeded | STATX_BTIME,
            &status) != 0 ||
      (status.stx_mask & kNeeded) != kNeeded) {
    return false;
  }
  attributes.known = true;
  attributes.size = status.stx_size;
  attributes.mode = status.stx_mode;
  attributes.modified = status.stx_mtime.tv_sec;
  attributes.modifiedNanoseconds = status.stx_mtime.tv_nsec;
  attributes.changed = status.stx_ctime.tv_sec;
  attributes.changedNanoseconds = status.stx_ctime.tv_nsec;
  attributes.hasBirth = (status.stx_mask & STATX_BTIME) != 0;
  attributes.born = status.stx_btime.tv_sec;
  attributes.bornNanoseconds = status.stx_btime.tv_nsec;
  return true;
}

// Listed from /proc, and known through it, so that the calls the fault tests
// count (fstat, fcntl) are the same whatever a test's parent leaves open.
// Where /proc cannot list them (not mounted, or another PID namespace's),
// each possible descriptor is asked instead.
std::size_t givenDescriptors(Given* into, std::size_t room, bool& complete) {
  std::size_t count = 0;
  bool roomForAll = true;
  const bool listed = forEachEntry("/proc/self/fd", [&](const char* name, int listing) {
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    Given given{static_cast<int>(number), false, false};
    // The listing's own descriptor, or one closed meanwhile, is none of the
    // run's; a regular file or a device held open meets no role.
    struct stat status {};
    if (*end != '\0' || number == listing ||
        (number > 2 && (stat(procSelf("fd", given.descriptor).data(), &status) != 0 ||
                        !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))) ||
        !readAccess(given.descriptor, given)) {
      return;
    }
    if (count == room) {
      roomForAll = false;
    } else {
      into[count++] = given;
    }
  });
  if (!listed) {
    return probeGivenDescriptors(into, room, complete);
  }
  complete = roomForAll;
  return count;
}

// A caller that runs the tool under its own lock (flock(1) passes its
// descriptor on) has claimed the file for the run: another descriptor the
// process was given, open on the same file, holds the flock lock that
// keeps this one out. Two runs given that one lock would both pass, so each
// also takes an open-file-description lock of its own, which keeps out
// every other run that does the same.
bool backsALoopDeviceInUse(std::uint64_t device, std::uint64_t index) {
  bool inUse = false;
  forEachEntry("/sys/block", [&](const char* name, int /*listing*/) {
    // Room for any device's name (255 bytes) under /sys/block, and then
    // for a file in its folder.
    Text<288> base{};
    Text<kTreeName> path{};
    std::snprintf(base.data(), base.size(), "/sys/block/%s", name);
    std::snprintf(path.data(), path.size(), "%s/loop", base.data());
    dev_t number = 0;
    if (inUse || std::strncmp(name, "loop", 4) != 0 || access(path.data(), F_OK) != 0) {
      return;
    }
    std::snprintf(path.data(), path.size(), "%s/dev", base.data());
    bool shut = false;
    const int node =
        readDeviceNumber(path.data(), number) ? openDeviceNode(number, base.data(), shut) : -1;
    if (node >= 0) {
      loop_info64 info{};
      if (ioctl(node, LOOP_GET_STATUS64, &info) == 0 && info.lo_rdevice == 0 &&
          info.lo_device == device && info.lo_inode == index) {
        // In use where the device's own exclusive open fails, as a mount's
        // or mkfs's would.
        const int alone = open(procSelf("fd", node).data(), O_RDONLY | O_EXCL | O_CLOEXEC);
        inUse = alone < 0;
        if (alone >= 0) {
          close(alone);
        }
      }
      close(node);
      return;
    }
    // No node to ask (an ordinary user): the path the device tree prints,
    // where it reaches this very file, tells that the file is behind the
    // device, though not whether the device is in use.
    Text<PATH_MAX> backing{};
    const int file = openBackingFile(base.data(), O_PATH, backing);
    struct stat status {};
    inUse =
        file >= 0 && fstat(file, &status) == 0 && status.st_dev == device && status.st_ino == index;
    if (file >= 0) {
      close(file);
    }
  });
  return inUse;
}

namespace {

// What this run has claimed beyond the files it opened (the files behind
// loop devices, the kernel's nodes of devices), each on one descriptor of
// its own: two parts of one disk or one loop device's file (a partition
// read, another written) are claimed on that one descriptor, so that the
// run's claims never stand against each other, and a shared claim becomes
// an exclusive one only where no other run holds it.
struct StackClaim {
  dev_t device;
  ino_t index;
  int descriptor;
  bool alone;
};
std::array<StackClaim, 3 * FileIdentity::kMostStorage> stackClaims{};
std::size_t stackClaimCount = 0;

// Claims the file open on `file` for the run, alone or shared; the
// descriptor is kept, or closed where the run already has the file open
// for a claim. False where another run holds it against this use.
bool claimForTheRun(int file, const struct stat& status, bool alone) {
  for (std::size_t i = 0; i < stackClaimCount; ++i) {
    StackClaim& held = stackClaims[i];
    if (held.device == status.st_dev && held.index == status.st_ino) {
      close(file);
      if (held.alone || !alone) {
        return true;
      }
      held.alone = flock(held.descriptor, LOCK_EX | LOCK_NB) == 0;
      return held.alone;
    }
  }
  if (flock(file, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int error = errno;
    close(file);
    errno = error;
    return false;
  }
  // Where there is no room to note it, the claim is kept all the same: a
  // later claim of the file then stands against this one and is refused.
  if (stackClaimCount < stackClaims.size()) {
    stackClaims[stackClaimCount++] = {status.st_dev, status.st_ino, file, alone};
  }
  return true;
}

}  // namespace

bool claimThroughTheStack(const FileIdentity& identity, Claim how) {
  for (std::size_t i = 0; i < identity.storageCount; ++i) {
    const Storage& loop = identity.storage[i];
    if (loop.kind != Storage::Kind::BlockDevice || !isLoopDevice(static_cast<dev_t>(loop.device))) {
      continue;
    }
    const Text<64> base = treeFolder("/sys", static_cast<dev_t>(loop.device));
    Text<kTreeName> path{};
    std::snprintf(path.data(), path.size(), "%s/loop", base.data());
    if (access(base.data(), F_OK) == 0 && access(path.data(), F_OK) != 0 && errno == ENOENT) {
      continue;  // unbound: nothing behind it
    }
    Text<PATH_MAX> backing{};
    const int file = openBackingFile(base.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY, backing);
    struct stat status {};
    const Storage* behind = nullptr;
    if (file >= 0 && fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
      for (std::size_t j = 0; j < identity.storageCount; ++j) {
        const Storage& candidate = identity.storage[j];
        if (candidate.kind == Storage::Kind::File &&
            candidate.device == static_cast<std::uint64_t>(status.st_dev) &&
            candidate.index == static_cast<std::uint64_t>(status.st_ino)) {
          behind = &candidate;
        }
      }
    }
    // Written where the result is the loop device, or a device over it;
    // shared where the file only lies under a file system.
    const bool alone = how == Claim::Exclusive && behind != nullptr && !behind->underFileSystem;
    if (behind == nullptr) {
      if (file >= 0) {
        close(file);
      }
      // A result that is the loop device must have its file claimed; a
      // file that an ordinary user cannot open cannot be.
      if (how == Claim::Exclusive && identity.kind == FileIdentity::Kind::Device && i == 0) {
        return false;
      }
    } else if (!claimForTheRun(file, status, alone) && errno == EWOULDBLOCK) {
      return false;
    }
    // Kept open, and so claimed, until the process ends.
  }
  return true;
}

bool claimEveryNode(int descriptor, Claim how, const FileIdentity& identity) {
  struct stat own {};
  const bool ownKnown = fstat(descriptor, &own) == 0;
  for (std::size_t i = 0; i < identity.storageCount; ++i) {
    const Storage& device = identity.storage[i];
    if (device.kind != Storage::Kind::BlockDevice || device.underFileSystem) {
      continue;
    }
    bool shut = false;
    const auto number = static_cast<dev_t>(device.device);
    const int node = openDeviceNode(number, treeFolder("/sys", number).data(), shut);
    if (node < 0) {
      continue;
    }
    struct stat shared {};
    if (fstat(node, &shared) != 0 ||
        (ownKnown && own.st_dev == shared.st_dev && own.st_ino == shared.st_ino)) {
      close(node);
      continue;
    }
    // Kept open, and so locked, until the process ends.
    if (!claimForTheRun(node, shared, how == Claim::Exclusive) && errno == EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

bool claimedByTheCaller(int descriptor, Claim how) {
  struct stat own {};
  if (stat(procSelf("fd", descriptor).data(), &own) != 0) {
    return false;
  }
  bool claimed = false;
  forEachEntry("/proc/self/fd", [&](const char* name, int listing) {
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    struct stat status {};
    if (!claimed && *end == '\0' && number != listing && number != descriptor &&
        stat(procSelf("fd", static_cast<int>(number)).data(), &status) == 0 &&
        status.st_dev == own.st_dev && status.st_ino == own.st_ino) {
      claimed = holdsFlock(static_cast<int>(number), how);
    }
  });
  if (!claimed) {
    return false;
  }
  struct flock lock {};
  lock.l_type = how == Claim::Exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

}  // namespace padweave
