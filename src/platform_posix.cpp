// The system layer on POSIX systems, with what Linux adds: what a file is
// kept on, followed through partitions, loop devices, device-mapper and RAID
// devices and btrfs to the devices at the bottom.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

#if defined(__linux__)
#include <dirent.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

// Offsets and sizes past 2 GiB need a 64-bit off_t, which 32-bit systems give
// only to a build with large-file support (_FILE_OFFSET_BITS=64, set for
// every build by CMakeLists.txt). Without it fopen refuses such a file and
// writes stop at 2 GiB: better that the build fails here.
static_assert(sizeof(off_t) == 8, "padweave needs a 64-bit off_t: build with _FILE_OFFSET_BITS=64");

namespace padweave {
namespace {

using Kind = FileIdentity::Kind;

Storage storedFile(const struct stat& status, bool whole) {
  return {Storage::Kind::File, static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino), whole};
}

Storage blockDevice(dev_t device, bool whole) {
  return {Storage::Kind::BlockDevice, static_cast<std::uint64_t>(device), 0, whole};
}

#if defined(__linux__)
template <std::size_t size>
using Text = std::array<char, size>;

// Reads a short file of the device tree or /proc, without its last line
// end; false where it cannot, with errno telling why.
template <std::size_t size>
bool readShort(const char* path, Text<size>& text) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const ssize_t got = read(descriptor, text.data(), size - 1);
  close(descriptor);
  if (got < 0) {
    return false;
  }
  auto length = static_cast<std::size_t>(got);
  if (length > 0 && text[length - 1] == '\n') {
    --length;
  }
  text[length] = '\0';
  return true;
}

// Calls visit(name) for each entry of a folder but "." and ".."; false where
// the folder cannot be listed to its end, with errno telling why.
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

// Follows what a file or a block device is kept on, as the device tree
// under `sysfs` shows it, recording each thing in the identity: the file
// itself and the device of its file system; for a loop device, the file or
// device behind it, whose bytes it is; a partition's disk; the devices under
// a device-mapper or RAID device; each device of a btrfs file system. The
// identity's own list is the work list, each device on it followed once, so
// the walk needs no memory but the stack's and ends when the list is full
// or the stack too deep; the file then counts as held by any device.
class StackWalk {
 public:
  StackWalk(FileIdentity& identity, const char* sysfs) : identity_(identity), sysfs_(sysfs) {}

  void fromFile(int descriptor, const struct stat& status) {
    add(storedFile(status, true), 0);
    addFileSystem(descriptor, status, 1);
    followAll();
  }

  void fromDevice(dev_t device) {
    add(blockDevice(device, true), 0);
    followAll();
  }

 private:
  void followAll() {
    for (std::size_t i = 0; i < identity_.storageCount; ++i) {
      const Storage storage = identity_.storage[i];
      if (storage.kind != Storage::Kind::BlockDevice || major(storage.device) == 0) {
        continue;
      }
      Text<64> base{};
      std::snprintf(base.data(), base.size(), "%s/dev/block/%u:%u", sysfs_, major(storage.device),
                    minor(storage.device));
      const int below = depth_[i] + 1;
      addBehindLoop(base.data(), storage.whole, below);
      addDiskOfPartition(base.data(), below);
      addDevicesIn(base.data(), "slaves", below);
    }
  }

  void add(const Storage& storage, int depth) {
    if (depth > FileIdentity::kDeepestStack) {
      identity_.anyDevice = true;
    } else if (identity_.add(storage)) {
      depth_[identity_.storageCount - 1] = depth;
    }
  }

  void addFileSystem(int descriptor, const struct stat& status, int depth) {
    add(blockDevice(status.st_dev, false), depth);
    if (major(status.st_dev) != 0) {
      return;
    }
    // An anonymous device number: a file system kept in memory, on the
    // network, behind FUSE or overlay, none of which the tool can follow;
    // or btrfs, which numbers each of its file systems so, whichever
    // devices hold it.
    struct statfs fileSystem {};
    if (fstatfs(descriptor, &fileSystem) != 0) {
      identity_.anyDevice = true;
    } else if (static_cast<std::uint32_t>(fileSystem.f_type) == BTRFS_SUPER_MAGIC) {
      addBtrfsDevices(descriptor, depth);
    }
  }

  void addBehindLoop(const char* base, bool whole, int depth) {
    Text<96> path{};
    Text<PATH_MAX> backing{};
    std::snprintf(path.data(), path.size(), "%s/loop/backing_file", base);
    if (!readShort(path.data(), backing)) {
      // Not a loop device, or an unbound one.
      if (errno != ENOENT) {
        identity_.anyDevice = true;
      }
      return;
    }
    // The device tree names the file by its path; a file that was deleted or
    // cannot be opened again cannot be known.
    const int descriptor = open(backing.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0) {
      identity_.anyDevice = true;
    } else if (S_ISBLK(status.st_mode)) {
      add(blockDevice(status.st_rdev, whole), depth);
    } else {
      add(storedFile(status, whole), depth);
      addFileSystem(descriptor, status, depth + 1);
    }
    if (descriptor >= 0) {
      close(descriptor);
    }
  }

  void addDiskOfPartition(const char* base, int depth) {
    Text<96> path{};
    std::snprintf(path.data(), path.size(), "%s/partition", base);
    if (access(path.data(), F_OK) != 0) {
      return;
    }
    dev_t disk = 0;
    std::snprintf(path.data(), path.size(), "%s/../dev", base);
    if (readDeviceNumber(path.data(), disk)) {
      add(blockDevice(disk, false), depth);
    } else {
      identity_.anyDevice = true;
    }
  }

  // Each device listed in a folder of the device tree, by its "dev" file;
  // a folder that is not there lists none.
  void addDevicesIn(const char* base, const char* folder, int depth) {
    Text<PATH_MAX> path{};
    std::snprintf(path.data(), path.size(), "%s/%s", base, folder);
    const bool listed = forEachEntry(path.data(), [&](const char* name, int /*listing*/) {
      Text<PATH_MAX> dev{};
      std::snprintf(dev.data(), dev.size(), "%s/%s/%s/dev", base, folder, name);
      dev_t under = 0;
      if (readDeviceNumber(dev.data(), under)) {
        add(blockDevice(under, false), depth);
      } else {
        identity_.anyDevice = true;
      }
    });
    if (!listed && errno != ENOENT) {
      identity_.anyDevice = true;
    }
  }

  void addBtrfsDevices(int descriptor, int depth) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) != 0) {
      identity_.anyDevice = true;
      return;
    }
    const unsigned char* id = info.fsid;
    Text<96> base{};
    std::snprintf(
        base.data(), base.size(),
        "%s/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", sysfs_,
        id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
        id[12], id[13], id[14], id[15]);
    if (access(base.data(), F_OK) != 0) {
      identity_.anyDevice = true;
      return;
    }
    addDevicesIn(base.data(), "devices", depth);
  }

  FileIdentity& identity_;
  const char* sysfs_;
  // How deep in the stack each of the identity's things was found.
  std::array<int, FileIdentity::kMostStorage> depth_{};
};

bool isLoopDevice(dev_t device) { return major(device) == LOOP_MAJOR; }

// An unbound loop device has nothing behind it; one that cannot be asked is
// unknown.
bool loopCanBeAsked(int descriptor) {
  loop_info64 info{};
  return ioctl(descriptor, LOOP_GET_STATUS64, &info) == 0 || errno == ENXIO;
}

// The character devices that store nothing: /dev/null, zero, full, random
// and urandom.
bool storesNothing(dev_t device) {
  const unsigned int minorNumber = minor(device);
  return major(device) == MEM_MAJOR && (minorNumber == 3 || minorNumber == 5 || minorNumber == 7 ||
                                        minorNumber == 8 || minorNumber == 9);
}

// A pseudo-terminal's master end tells its number; nothing else does.
bool isTerminalMaster(int descriptor) {
  unsigned int number = 0;
  return ioctl(descriptor, TIOCGPTN, &number) == 0;
}
#endif

}  // namespace

#if defined(__linux__)
void addBlockDevice(FileIdentity& identity, std::uint64_t device, const char* sysfs) {
  StackWalk(identity, sysfs).fromDevice(static_cast<dev_t>(device));
}
#endif

// A write to a pipe without a reader, or past the file size limit, would
// otherwise kill the process by a signal before the tool could report it;
// ignored, the write fails and says so. And any of descriptors 0 to 2 that
// was closed would be taken by the next file opened, where a status line or
// a read of /dev/stdin would meet it: each is held by /dev/null instead.
// Returns false, with nothing opened but /dev/null, where that cannot be done.
bool setUpProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one.
      const int opened = open("/dev/null", O_RDWR);
      if (opened != descriptor) {
        if (opened >= 0) {
          close(opened);
        }
        return false;
      }
    }
  }
  return true;
}

std::FILE* openForReading(const NativeChar* path) { return std::fopen(path, "rb"); }

// Append mode is the one fopen mode that creates a missing file without
// emptying an existing one. fopen claims its memory before it opens, so a run
// short of memory leaves the file as it was.
std::FILE* openForWritingKept(const NativeChar* path) { return std::fopen(path, "ab"); }

namespace {

// An open file's identity from its status, with the descriptor to ask what
// the status cannot tell.
std::optional<FileIdentity> identifyOpen(int descriptor, const struct stat& status) {
  FileIdentity identity;
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    identity.kind = S_ISREG(status.st_mode) ? Kind::Regular : Kind::Directory;
#if defined(__linux__)
    StackWalk(identity, "/sys").fromFile(descriptor, status);
#else
    identity.add(storedFile(status, true));
    identity.add(blockDevice(status.st_dev, false));
#endif
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    identity.kind = Kind::Stream;
    identity.add(storedFile(status, true));
  } else if (S_ISBLK(status.st_mode)) {
    // Known by the device it is, not by the node that names it: two nodes
    // can stand for one device.
    identity.kind = Kind::Device;
#if defined(__linux__)
    if (isLoopDevice(status.st_rdev) && !loopCanBeAsked(descriptor)) {
      return std::nullopt;
    }
    addBlockDevice(identity, status.st_rdev, "/sys");
#else
    identity.add(blockDevice(status.st_rdev, true));
#endif
  } else {
    // A terminal, or a device that stores nothing, meets no other file; a
    // device that stores bytes (console memory, flash) is known by the
    // device it is.
    identity.kind = Kind::CharacterDevice;
#if defined(__linux__)
    if (storesNothing(status.st_rdev)) {
      return identity;
    }
    if (isTerminalMaster(descriptor)) {
      identity.kind = Kind::TerminalMaster;
      return identity;
    }
#endif
    if (isatty(descriptor) == 0) {
      identity.add(
          {Storage::Kind::CharacterDevice, static_cast<std::uint64_t>(status.st_rdev), 0, true});
    }
  }
  return identity;
}

#if defined(__linux__)
// How an inherited descriptor is open, as /proc tells it ("flags:" in octal).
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
#endif

std::optional<FileIdentity> identifyByStatus(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) {
    return std::nullopt;
  }
  return identifyOpen(descriptor, status);
}

}  // namespace

std::optional<FileIdentity> identify(std::FILE* stream) { return identifyByStatus(fileno(stream)); }

#if defined(__linux__)
// Listed from /proc, and known through it, so that the calls the fault tests
// count (fstat, fcntl) are the same whatever a test's parent leaves open.
std::size_t givenDescriptors(Given* into, std::size_t room, bool& complete) {
  std::size_t count = 0;
  bool roomForAll = true;
  const bool listed = forEachEntry("/proc/self/fd", [&](const char* name, int listing) {
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    Given given{static_cast<int>(number), false, false};
    // The listing's own descriptor, or one closed meanwhile, is none of the
    // run's.
    if (*end != '\0' || number == listing || !readAccess(given.descriptor, given)) {
      return;
    }
    if (count == room) {
      roomForAll = false;
    } else {
      into[count++] = given;
    }
  });
  complete = listed && roomForAll;
  return count;
}

std::optional<FileIdentity> identifyGiven(int descriptor) {
  struct stat status {};
  if (stat(procSelf("fd", descriptor).data(), &status) != 0) {
    return std::nullopt;
  }
  return identifyOpen(descriptor, status);
}
#else
// Without /proc, the standard descriptors alone are known, as they are
// usually open; a pipe inherited beyond them goes unseen, as this system
// gives no way to list it.
std::size_t givenDescriptors(Given* into, std::size_t room, bool& complete) {
  complete = true;
  std::size_t count = 0;
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO && count < room; ++descriptor) {
    into[count++] = {descriptor, descriptor == STDIN_FILENO, descriptor != STDIN_FILENO};
  }
  return count;
}

std::optional<FileIdentity> identifyGiven(int descriptor) { return identifyByStatus(descriptor); }
#endif

// Append mode is dropped so that a device is written from its first byte
// rather than past its end, and a file from where a fresh open would write
// even if something else empties it meanwhile.
bool startFromEmpty(std::FILE* stream, const FileIdentity& identity) {
  const int descriptor = fileno(stream);
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_APPEND) == -1) {
    return false;
  }
  if (identity.kind == Kind::Regular && ftruncate(descriptor, 0) != 0) {
    return false;
  }
  // Append mode left the position at the end; a pipe or a terminal has no
  // position at all.
  return std::fseek(stream, 0, SEEK_SET) == 0 || errno == ESPIPE;
}

// fseek reports its own failure on a stream that cannot be repositioned.
bool canRewind(std::FILE* /*stream*/) { return true; }

// flock, not fcntl's record locks: those belong to the process, so closing
// either of two streams of one file (the data and the codebook may be one)
// would drop the lock of both.
//
// A block device that is written whole must not be in use, as mkfs would
// not write one: Linux tells by refusing a second open of it with O_EXCL
// (EBUSY) while it is mounted or under another device. That open is kept
// until the process ends, so that the claim lasts the run; where it cannot
// be made for another reason (no /proc), the run goes on as without locks.
bool claim(std::FILE* stream, Claim how, const FileIdentity& identity) {
  const int descriptor = fileno(stream);
#if defined(__linux__)
  if (how == Claim::Exclusive && identity.kind == Kind::Device) {
    if (open(procSelf("fd", descriptor).data(), O_RDONLY | O_EXCL | O_CLOEXEC) < 0 &&
        errno == EBUSY) {
      return false;
    }
  }
#else
  static_cast<void>(identity);
#endif
  if (flock(descriptor, (how == Claim::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
    return true;
  }
  return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

// A write-back that fails after the close is seen by nobody; fdatasync waits
// for it. Pipes, terminals and the like say they cannot be synced (ENOTSUP
// is EOPNOTSUPP on Linux).
bool store(std::FILE* stream) {
  return fdatasync(fileno(stream)) == 0 || errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
}

}  // namespace padweave
