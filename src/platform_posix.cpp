// The system layer on POSIX systems. What Linux adds, what a file is kept
// on and what /proc tells, is in platform_linux.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
#include <linux/major.h>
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

#if !defined(__linux__)
Storage blockDevice(dev_t device, bool whole) {
  return {Storage::Kind::BlockDevice, static_cast<std::uint64_t>(device), 0, whole};
}
#endif

#if defined(__linux__)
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

namespace {

// A file the run has just made whose group class holds others than an
// input's group gets no permission for that class which the input gives no
// one outside its own group: where its group is not the input's (a setgid
// folder's group), or where its ACL, inherited from the folder's default
// one, names users or groups. Where its group is not the input's, the
// input's group is among its others, and neither they nor its group get
// what the input keeps from its own group. Changed before any byte is
// written.
bool withholdFromAnotherGroup(int descriptor, const Withheld& withheld) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    return false;
  }
#if defined(__linux__)
  const std::optional<AccessAcl> acl = accessAcl(descriptor);
  const bool namesOthers = acl && acl->namesOthers;
#else
  const bool namesOthers = false;
#endif
  std::uint32_t removed = 0;
  for (std::size_t i = 0; i < withheld.inputCount; ++i) {
    const Withheld::FromGroup& input = withheld.inputs[i];
    if (input.group != status.st_gid) {
      const std::uint32_t fromBoth = input.fromOthers | input.fromItsGroup;
      removed |= fromBoth << 3U | fromBoth;
    } else if (namesOthers) {
      removed |= input.fromOthers << 3U;
    }
  }
  const auto mode = static_cast<mode_t>(status.st_mode & 07777);
  return (mode & removed) == 0 || fchmod(descriptor, mode & ~static_cast<mode_t>(removed)) == 0;
}

}  // namespace

// Append mode creates a missing file without emptying an existing one. A
// file the run makes is made with an explicit mode, so that a decoded plain
// text is readable by no one its codebook keeps out: the umask still
// applies, and under a folder's default ACL, which the kernel lets override
// the umask, the mode limits the group class and others (named entries
// included). Only a file the run made is changed: one that exists is opened
// without O_CREAT first. A dangling symbolic link makes the file it names,
// which O_EXCL would refuse.
std::FILE* openForWritingKept(const NativeChar* path, const Withheld& withheld) {
  constexpr int kAppend = O_WRONLY | O_APPEND;
  const auto mode = static_cast<mode_t>(0666 & ~(withheld.bits & 077));
  bool made = false;
  int descriptor = open(path, kAppend);
  if (descriptor < 0 && errno == ENOENT) {
    descriptor = open(path, kAppend | O_CREAT | O_EXCL, mode);
    made = descriptor >= 0;
    if (descriptor < 0 && errno == EEXIST) {
      descriptor = open(path, kAppend);
      if (descriptor < 0 && errno == ENOENT) {
        descriptor = open(path, kAppend | O_CREAT, mode);
        made = descriptor >= 0;
      }
    }
  }
  if (descriptor < 0) {
    return nullptr;
  }
  std::FILE* stream = nullptr;
  if (!made || withholdFromAnotherGroup(descriptor, withheld)) {
    stream = fdopen(descriptor, "ab");
  }
  if (stream == nullptr) {
    close(descriptor);
  }
  return stream;
}

namespace {

// An open file's identity from its status, with the descriptor to ask what
// the status cannot tell.
std::optional<FileIdentity> identifyOpen(int descriptor, const struct stat& status) {
  FileIdentity identity;
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    identity.kind = S_ISREG(status.st_mode) ? Kind::Regular : Kind::Directory;
    if (S_ISREG(status.st_mode)) {
      identity.withheld = ~static_cast<std::uint32_t>(status.st_mode) & 077;
      identity.group = static_cast<std::uint32_t>(status.st_gid);
#if defined(__linux__)
      // With an access ACL, the mode's group bits are its mask: the owning
      // group has what its own entry gives, within the mask.
      const std::optional<AccessAcl> acl = accessAcl(descriptor);
      if (acl && acl->owningGroup) {
        identity.withheld |= (~*acl->owningGroup & 07U) << 3U;
      }
#endif
    }
#if defined(__linux__)
    addStoredFile(identity, descriptor, status.st_dev, status.st_ino, "/sys");
    if (S_ISREG(status.st_mode)) {
      addKernelName(identity, descriptor);
      readAttributes(descriptor, identity.attributes);
    }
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
    addBlockDevice(identity, status.st_rdev, descriptor, "/sys");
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

std::optional<FileIdentity> identifyByStatus(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) {
    return std::nullopt;
  }
  return identifyOpen(descriptor, status);
}

}  // namespace

std::optional<FileIdentity> identify(std::FILE* stream) { return identifyByStatus(fileno(stream)); }

// A descriptor can be asked whether it is open without /proc: poll says
// POLLNVAL of each that is not, for a batch at a time, so that even a soft
// limit of a million descriptors costs a few thousand calls.
std::size_t probeGivenDescriptors(Given* into, std::size_t room, bool& complete) {
  constexpr int kBatch = 256;
  // Past this many the asking would cost more than the run: a limit above
  // it (or none) leaves the list incomplete.
  constexpr rlim_t kMostAsked = rlim_t{1} << 20;
  struct rlimit limit {};
  complete = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
             limit.rlim_cur <= kMostAsked;
  const int end = static_cast<int>(complete ? limit.rlim_cur : kMostAsked);
  std::size_t count = 0;
  std::array<pollfd, kBatch> batch{};
  for (int first = 0; first < end; first += kBatch) {
    const int size = end - first < kBatch ? end - first : kBatch;
    for (int i = 0; i < size; ++i) {
      batch[static_cast<std::size_t>(i)] = {first + i, 0, 0};
    }
    if (poll(batch.data(), static_cast<nfds_t>(size), 0) < 0) {
      complete = false;
      return count;
    }
    for (int i = 0; i < size; ++i) {
      const pollfd& asked = batch[static_cast<std::size_t>(i)];
      if ((asked.revents & POLLNVAL) != 0) {
        continue;
      }
      // A regular file or a device held open meets no role.
      struct stat status {};
      if (asked.fd > 2 && (fstat(asked.fd, &status) != 0 ||
                           !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))) {
        continue;
      }
      const int flags = fcntl(asked.fd, F_GETFL);
      if (flags == -1) {
        continue;
      }
      if (count == room) {
        complete = false;
        return count;
      }
      const int mode = flags & O_ACCMODE;
      into[count++] = {asked.fd, mode == O_RDONLY || mode == O_RDWR,
                       mode == O_WRONLY || mode == O_RDWR};
    }
  }
  return count;
}

#if defined(__linux__)
// Known through /proc where it is there, so that the calls the fault tests
// count (fstat) are the same whatever a test's parent leaves open.
std::optional<FileIdentity> identifyGiven(int descriptor) {
  std::array<char, 48> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", descriptor);
  struct stat status {};
  if (stat(path.data(), &status) == 0) {
    return identifyOpen(descriptor, status);
  }
  return identifyByStatus(descriptor);
}
#else
std::size_t givenDescriptors(Given* into, std::size_t room, bool& complete) {
  return probeGivenDescriptors(into, room, complete);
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

bool unchanged(std::FILE* stream, const FileIdentity& identity) {
#if defined(__linux__)
  Attributes now;
  return !identity.attributes.known ||
         (readAttributes(fileno(stream), now) && now.sameAs(identity.attributes));
#else
  static_cast<void>(stream);
  static_cast<void>(identity);
  return true;
#endif
}

// fseek reports its own failure on a stream that cannot be repositioned.
bool canRewind(std::FILE* /*stream*/) { return true; }

namespace {

// A block device that is written whole must not be in use, as mkfs would not
// write one: Linux tells by refusing a second open of it with O_EXCL (EBUSY)
// while it is mounted or under another device. The open is made through
// /proc, which names the very device open, or else through the path, checked
// to be that device; it is kept until the process ends, so that the claim
// lasts the run. Where neither can be made, whether it is in use is unknown.
bool holdAlone(int descriptor, const NativeChar* path, std::uint64_t device) {
#if defined(__linux__)
  std::array<char, 48> procPath{};
  std::snprintf(procPath.data(), procPath.size(), "/proc/self/fd/%d", descriptor);
  for (const char* name : {static_cast<const char*>(procPath.data()), path}) {
    const int held = open(name, O_RDONLY | O_EXCL | O_CLOEXEC);
    if (held < 0 && errno == EBUSY) {
      return false;
    }
    struct stat status {};
    if (held >= 0 && fstat(held, &status) == 0 && S_ISBLK(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_rdev) == device) {
      return true;
    }
    if (held >= 0) {
      close(held);
    }
  }
  return false;
#else
  static_cast<void>(descriptor);
  static_cast<void>(path);
  static_cast<void>(device);
  return true;
#endif
}

// flock, not fcntl's record locks: those belong to the process, so closing
// either of two streams of one file (the data and the codebook may be one)
// would drop the lock of both.
bool lock(int descriptor, Claim how) {
  if (flock(descriptor, (how == Claim::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
    return true;
  }
#if defined(__linux__)
  if (errno == EWOULDBLOCK) {
    return claimedByTheCaller(descriptor, how);
  }
#endif
  return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

}  // namespace

bool claim(std::FILE* stream, const NativeChar* path, Claim how, const FileIdentity& identity) {
  const int descriptor = fileno(stream);
  if (how == Claim::Exclusive && identity.kind == Kind::Device &&
      !holdAlone(descriptor, path, identity.storage[0].device)) {
    return false;
  }
  if (!lock(descriptor, how)) {
    return false;
  }
#if defined(__linux__)
  // A file behind a loop device in use is as busy as that device.
  if (how == Claim::Exclusive && identity.kind == Kind::Regular &&
      backsALoopDeviceInUse(identity.storage[0].device, identity.storage[0].index)) {
    return false;
  }
  return claimThroughTheStack(identity, how) &&
         (identity.kind != Kind::Device || claimEveryNode(descriptor, how, identity));
#else
  return true;
#endif
}

// A write-back that fails after the close is seen by nobody; fdatasync waits
// for it. Pipes, terminals and the like say they cannot be synced (ENOTSUP
// is EOPNOTSUPP on Linux).
bool store(std::FILE* stream) {
  return fdatasync(fileno(stream)) == 0 || errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
}

}  // namespace padweave
