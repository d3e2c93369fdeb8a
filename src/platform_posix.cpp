// The system layer on POSIX systems, with what Linux adds: the file behind a
// loop device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform.hpp"

#if defined(__linux__)
#include <linux/loop.h>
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

#if defined(__linux__)
// A loop device's bytes are those of the file behind it. An unbound one has
// no file behind it; any other failure leaves the device unknown.
bool addFileBehindLoop(int descriptor, FileIdentity& identity) {
  loop_info64 info{};
  if (ioctl(descriptor, LOOP_GET_STATUS64, &info) != 0) {
    return errno == ENXIO;
  }
  identity.file = StoredFile{info.lo_device, info.lo_inode};
  identity.holder = info.lo_device;
  return true;
}

bool isLoopDevice(dev_t device) { return major(device) == LOOP_MAJOR; }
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

// Append mode is the one fopen mode that creates a missing file without
// emptying an existing one. fopen claims its memory before it opens, so a run
// short of memory leaves the file as it was.
std::FILE* openForWritingKept(const NativeChar* path) { return std::fopen(path, "ab"); }

std::optional<FileIdentity> identify(std::FILE* stream) {
  const int descriptor = fileno(stream);
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) {
    return std::nullopt;
  }
  FileIdentity identity;
  const StoredFile self{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    identity.kind = S_ISREG(status.st_mode) ? Kind::Regular : Kind::Directory;
    identity.file = self;
    identity.holder = self.volume;
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    identity.kind = Kind::Stream;
    identity.file = self;
  } else if (S_ISBLK(status.st_mode)) {
    // Known by the device it is, not by the node that names it: two nodes
    // can stand for one device.
    identity.kind = Kind::Device;
    identity.device = static_cast<std::uint64_t>(status.st_rdev);
#if defined(__linux__)
    if (isLoopDevice(status.st_rdev) && !addFileBehindLoop(descriptor, identity)) {
      return std::nullopt;
    }
#endif
  } else {
    identity.kind = Kind::CharacterDevice;
  }
  return identity;
}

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
bool claim(std::FILE* stream, Claim how) {
  if (flock(fileno(stream), (how == Claim::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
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
