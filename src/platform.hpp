// What differs between Windows and the other systems the tool runs on: how
// the command line arrives, what the process sets up before it opens
// anything, how a path is opened, how an open file is known, and whether a
// stream can be trusted to go back to its start. Each system has its own
// source file; nothing here includes a system header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#if defined(_WIN32)
// Windows hands programs the command line in UTF-16. Its narrow form, like the
// narrow fopen, goes through the ANSI code page, where a file whose name has
// other characters cannot be opened at all: the tool takes the wide
// arguments (wmain) and opens by wide path.
#define PADWEAVE_MAIN wmain
#else
#define PADWEAVE_MAIN main
#endif

namespace padweave {

#if defined(_WIN32)
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif

// One thing an open file's bytes are kept on: a stored file (a volume and
// its index there, whatever name reaches it), a block device or volume, or a
// character device that stores bytes; and whether the open file is all of it
// (the file itself, the device itself, the file behind a loop device) or a
// part of it (the device of its file system, the disk of a partition, a
// device under a device-mapper or RAID device).
//
// A stored file is also known by the kernel's own name for it, which no
// mount, bind or view changes: its file system's UUID and the file's handle
// there (Kind::Handle). Both are longer than the numbers kept here, so each
// is kept as a 64-bit digest, the handle's as two; two names that differ
// can share a digest only by a chance of about 2^-64, and then a run is
// refused that could have converted, never the other way round. A file
// system that tells no UUID, or a view that hides it, has none (device 0),
// which may be any.
struct Storage {
  enum class Kind { File, BlockDevice, CharacterDevice, Handle };
  Kind kind = Kind::File;
  std::uint64_t device = 0;  // a file's volume, the device's number or serial, or a UUID's digest
  std::uint64_t index = 0;   // a file's index on its volume, or its handle's digest
  bool whole = true;
  // The index's high 64 bits, on a volume that numbers its files with 128
  // (ReFS), or the handle's second digest.
  std::uint64_t indexHigh = 0;
  // A device whose own device tree, or whose loop device's file, could not
  // be asked: what it is kept on is unknown, and may be any file or device
  // that is not itself kept on it.
  bool unfollowed = false;
  // The file of an overlay's lower layer that a file seen through the
  // overlay reads until it is first written: writing copies it up into the
  // upper layer, so whatever writes through the overlay never reaches it.
  bool origin = false;
  // Found below a file system: writing the open file changes only what
  // that file system keeps in it, as its files, where a device over it
  // (a partition, a loop device, a device-mapper target) writes its bytes.
  bool underFileSystem = false;
  [[nodiscard]] bool sameAs(const Storage& other) const {
    const bool sameDevice =
        device == other.device || (kind == Kind::Handle && (device == 0 || other.device == 0));
    return kind == other.kind && sameDevice && index == other.index && indexHigh == other.indexHigh;
  }
};

// What the system tells of a regular file's contents and their history: its
// size, its type and permissions, when its bytes and its status last
// changed, and when it was made. A view of a file (an overlay, FUSE) shows
// the attributes of the file it shows, to the nanosecond: two files whose
// attributes are all equal are taken to be one.
struct Attributes {
  bool known = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t modified = 0;  // seconds, and nanoseconds beside them
  std::uint32_t modifiedNanoseconds = 0;
  std::int64_t changed = 0;
  std::uint32_t changedNanoseconds = 0;
  bool hasBirth = false;  // not every file system keeps it
  std::int64_t born = 0;
  std::uint32_t bornNanoseconds = 0;
  [[nodiscard]] bool sameAs(const Attributes& other) const {
    return known && other.known && size == other.size && mode == other.mode &&
           modified == other.modified && modifiedNanoseconds == other.modifiedNanoseconds &&
           changed == other.changed && changedNanoseconds == other.changedNanoseconds &&
           (!hasBirth || !other.hasBirth ||
            (born == other.born && bornNanoseconds == other.bornNanoseconds));
  }
};

// An open file as the system knows it: what kind of thing it is, and
// everything its bytes are kept on, followed down to the end.
struct FileIdentity {
  enum class Kind {
    Regular,          // holds bytes, and can be emptied
    Directory,        // holds no bytes the tool can convert
    Stream,           // a pipe, FIFO or socket: one flow of bytes, shared by all who open it
    Device,           // a block device or a raw volume: stores bytes, never emptied
    CharacterDevice,  // a terminal, /dev/null, or a device that stores bytes
    TerminalMaster,   // a pseudo-terminal's master end, opened by name: a new
                      // terminal that nothing else can reach
  };
  // Deeper or longer stacks than these are not followed: the file counts as
  // held by any device instead. Room for a file on btrfs or RAID over 32
  // partitions or loop devices, each with its disk or its file and that
  // file's own device: 2 + 3 * 32 things, and some to spare.
  static constexpr std::size_t kMostStorage = 128;
  static constexpr int kDeepestStack = 8;

  Kind kind = Kind::CharacterDevice;
  std::array<Storage, kMostStorage> storage{};
  std::size_t storageCount = 0;
  // A device the system could not name, or a stack too deep or too wide to
  // be followed: it may be, or hold, any other file or device.
  bool anyDevice = false;
  // Of a regular file, the permission bits (POSIX mode bits 077) that its
  // group and others lack (with an access ACL, its owning group's entry
  // tells the group's): a result made from it is not given them either.
  // And its group, which those bits are about.
  std::uint32_t withheld = 0;
  std::uint32_t group = 0;
  // Seen through an overlay or FUSE: its bytes are another file's, which
  // its own numbers do not name, or whatever a program serves.
  bool view = false;
  Attributes attributes;

  // Records one more thing the bytes are kept on; true if it is new, so that
  // what is under it is to be followed. A thing met again as whole stays
  // whole. When there is no room, the file counts as held by any device.
  bool add(const Storage& added) {
    for (std::size_t i = 0; i < storageCount; ++i) {
      if (storage[i].sameAs(added)) {
        storage[i].whole = storage[i].whole || added.whole;
        storage[i].unfollowed = storage[i].unfollowed || added.unfollowed;
        storage[i].origin = storage[i].origin && added.origin;
        storage[i].underFileSystem = storage[i].underFileSystem && added.underFileSystem;
        return false;
      }
    }
    if (storageCount == storage.size()) {
      anyDevice = true;
      return false;
    }
    storage[storageCount++] = added;
    return true;
  }
};

// Prepares the process before it opens anything; false where it cannot, and
// then nothing must be opened.
bool setUpProcess();

// Opens an input. On Windows the open also keeps every other program from
// writing the file while it is open, which is how Windows claims it.
std::FILE* openForReading(const NativeChar* path);

// What a result the run creates may not give, so that no one reads it who
// could not read every input: the permission bits (POSIX mode bits 077)
// the inputs withhold from their groups and others; and for each regular
// input its group and what it withholds from others, which a result of
// another group withholds from its group too (a setgid folder gives a new
// file the folder's group).
struct Withheld {
  struct FromGroup {
    std::uint32_t group = 0;
    std::uint32_t fromOthers = 0;    // mode bits 07
    std::uint32_t fromItsGroup = 0;  // mode bits 07
  };
  std::uint32_t bits = 0;
  std::array<FromGroup, 2> inputs{};
  std::size_t inputCount = 0;
  void add(const FileIdentity& input) {
    bits |= input.withheld;
    if (inputCount < inputs.size()) {
      inputs[inputCount++] = {input.group, input.withheld & 07U, (input.withheld >> 3U) & 07U};
    }
  }
};

// Opens for writing, created if missing but not emptied: startFromEmpty
// empties it once it is known. A file created so is made with none of the
// `withheld` permissions (the umask still applies; a folder's default ACL
// is limited by them), before any byte is written; one that exists keeps
// its own. On Windows a new file takes its folder's access rules, and no
// other program may write it while it is open.
std::FILE* openForWritingKept(const NativeChar* path, const Withheld& withheld);

// The identity of an open stream; none where the system cannot tell it.
std::optional<FileIdentity> identify(std::FILE* stream);

// A descriptor the process was started with, with whether it was opened for
// reading and for writing.
struct Given {
  int descriptor = 0;
  bool reads = false;
  bool writes = false;
};

// Lists, in increasing order and at most `room` of them, the descriptors the
// process was started with that can meet a role: 0 to 2, and every pipe,
// FIFO or socket from 3 up (a regular file or a device held open meets no
// role, as the tool neither reads nor writes through it). `complete` tells
// whether they are all there.
std::size_t givenDescriptors(Given* into, std::size_t room, bool& complete);

// The identity of a descriptor the process was started with.
std::optional<FileIdentity> identifyGiven(int descriptor);

#if !defined(_WIN32)
// The same list, made by asking each descriptor up to the soft limit
// whether it is open, as any POSIX system can.
std::size_t probeGivenDescriptors(Given* into, std::size_t room, bool& complete);
#endif

// Turns a result opened by openForWritingKept into one written from its
// start, as a fresh "wb" open would: a regular file is emptied.
bool startFromEmpty(std::FILE* stream, const FileIdentity& identity);

// Whether an open regular file still has the attributes its identity
// records: opening a result through an overlay copies a file up, and an
// input read through another overlay over the first then reads the copy.
// True where the identity records none.
bool unchanged(std::FILE* stream, const FileIdentity& identity);

// Whether a failed or meaningless fseek to the start would be reported.
bool canRewind(std::FILE* stream);

// How an open file is held against other runs and programs: shared by those
// that only read it, or for this run alone.
enum class Claim { Shared, Exclusive };

// Claims a file that stores bytes, opened by `path`, for this run, without
// waiting; false where another holds it in a way that conflicts, or where a
// block device to be written is in use (mounted, or under a device-mapper,
// RAID or btrfs device) or cannot be told not to be. A lock that the caller
// holds on a descriptor it passed on is the run's. A file system without
// locks cannot be claimed, and the run goes on. (On Windows the open has
// claimed it already.)
bool claim(std::FILE* stream, const NativeChar* path, Claim how, const FileIdentity& identity);

// Forces what was written to a result onto its storage, so that a write-back
// that fails is known before the run says it is complete. False only where
// storage reports a failure: a pipe, a terminal or /dev/null has nothing to
// store.
bool store(std::FILE* stream);

#if defined(__linux__)
// What Linux adds (platform_linux.cpp). Records in the identity a regular
// file or folder open on `descriptor`, numbered `device`:`index`, or block
// device `device` (open on `descriptor`, or -1 where the run does not have
// it open), with everything it is kept on: as the kernel tells it, and as
// the device tree at `sysfs` ("/sys", or a folder laid out like it) shows it.
void addStoredFile(FileIdentity& identity, int descriptor, std::uint64_t device,
                   std::uint64_t index, const char* sysfs);
void addBlockDevice(FileIdentity& identity, std::uint64_t device, int descriptor,
                    const char* sysfs);

// Records in the identity of a regular file open on `descriptor` the
// kernel's name of what it reads and writes, and its attributes.
void addKernelName(FileIdentity& identity, int descriptor);

// The attributes of the file open on `descriptor`; false where they cannot
// be had.
bool readAttributes(int descriptor, Attributes& attributes);

// What an access ACL tells beyond the mode: the permission bits (07) of the
// owning group's own entry, where it has one (the mode's group bits are
// then the ACL's mask); and whether it names users or groups, who share
// the group class, and so the mode's group bits, with the owning group.
struct AccessAcl {
  std::optional<std::uint32_t> owningGroup;
  bool namesOthers = false;
};

// The access ACL of the file open on `descriptor`; none where it has none.
std::optional<AccessAcl> accessAcl(int descriptor);

// The same, read from an access ACL as the kernel gives it
// (system.posix_acl_access); none where it is not an ACL.
std::optional<AccessAcl> accessAcl(const unsigned char* acl, std::size_t length);

// The kernel's name of a stored file: its file system's UUID (all zeros
// where none is told) and the file's handle of `type`, `length` bytes long.
Storage kernelName(const unsigned char* uuid, int type, const unsigned char* handle,
                   std::size_t length);

// The real file that an overlay's handle for one of its files names: the
// file of a lower layer that it was made from (marked as the origin), or
// the upper layer's file where it was made there. False where the handle is
// not one an overlay makes, or names nothing that can be told.
bool realFileOfOverlayHandle(int type, const unsigned char* handle, std::size_t length,
                             Storage& real);

// Whether the regular file numbered `device`:`index` is behind a loop
// device in use (mounted, or held alone by another opener), so that writing
// it would destroy a file system as writing that device would; or behind a
// loop device whose use cannot be told (no node of it can be opened). Loop
// devices are listed from the device tree: without it, none is known.
bool backsALoopDeviceInUse(std::uint64_t device, std::uint64_t index);

// Claims, for the run, each regular file found behind a loop device in
// what an open file is kept on, opened by the path the device tree prints
// and used only where it is that file: alone where the file is written
// through devices (the result is the loop device, a partition of it, or a
// device over it), shared where it only lies under a file system. False
// where another run holds one against this use, or where the result is a
// bound loop device whose file cannot be claimed.
bool claimThroughTheStack(const FileIdentity& identity, Claim how);

// Claims the block device open on `descriptor`, and each device it writes
// or reads through devices alone (a partition's disk, the device behind a
// loop device), also on the node that every name of it shares: a lock on
// one node is not on another (a chroot's /dev, mknod), but each is a name
// of the kernel's own node, which the device tree names. False where
// another run holds such a node against this one. Where there is no such
// node here (a container's own /dev), the node opened is all there is to
// claim.
bool claimEveryNode(int descriptor, Claim how, const FileIdentity& identity);

// Whether the caller claimed the file open on `descriptor` for the run: the
// flock lock that kept the run out is held by a descriptor it passed on. The
// run then takes a lock of its own as well, against other runs given the
// same descriptor.
bool claimedByTheCaller(int descriptor, Claim how);
#endif

}  // namespace padweave
