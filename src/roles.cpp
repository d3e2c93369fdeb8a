#include "roles.hpp"

namespace padweave {
namespace {

using Kind = FileIdentity::Kind;

bool writes(Role role) {
  return role == Role::Result || role == Role::StandardOutput || role == Role::HeldForWriting;
}

// The tool reads or writes through the file; the descriptors it was started
// with are only held open.
bool isUsed(Role role) { return role != Role::HeldForReading && role != Role::HeldForWriting; }

bool onADevice(const FileIdentity& identity) {
  for (std::size_t i = 0; i < identity.storageCount; ++i) {
    if (identity.storage[i].kind == Storage::Kind::BlockDevice) {
      return true;
    }
  }
  return false;
}

bool keptOn(const FileIdentity& identity, const Storage& storage) {
  for (std::size_t i = 0; i < identity.storageCount; ++i) {
    if (identity.storage[i].sameAs(storage)) {
      return true;
    }
  }
  return false;
}

// A device the system could not name, or a stack too deep or too wide to
// follow, meets anything kept on a device. A device that could not be
// followed may itself be kept on any file or device, but not on one that is
// kept on it: two files on its file system share only that part.
bool mayHold(const FileIdentity& device, const FileIdentity& other) {
  if (device.anyDevice) {
    return other.anyDevice || onADevice(other);
  }
  for (std::size_t i = 0; i < device.storageCount; ++i) {
    const Storage& unknown = device.storage[i];
    if (unknown.unfollowed && (other.anyDevice || onADevice(other)) && !keptOn(other, unknown)) {
      return true;
    }
  }
  return false;
}

// Two files of one file system, which its numbers tell apart; a view's
// attributes are compared only with another file system's files, among
// them the file it shows.
bool onOneFileSystem(const FileIdentity& a, const FileIdentity& b) {
  return a.storageCount > 0 && b.storageCount > 0 && a.storage[0].kind == Storage::Kind::File &&
         b.storage[0].kind == Storage::Kind::File && a.storage[0].device == b.storage[0].device;
}

// Whether `view`, seen through an overlay or FUSE, may show `other`: it
// shows that file's attributes. Only files of another file system are
// compared, and only files with bytes: two empty files made within one
// tick of their clocks (a new result, and the log the shell has just made
// for standard output) show the same attributes, and an empty input has
// nothing to lose.
bool showsTheOther(const FileIdentity& view, const FileIdentity& other) {
  return view.view && !onOneFileSystem(view, other) && view.attributes.size != 0 &&
         view.attributes.sameAs(other.attributes);
}

}  // namespace

// Two open files meet where one of them is all of something that the other
// is, or is kept on: the same file or device, a device and a file on its
// file systems, a loop device and the file behind it, a disk and its
// partitions, a view and the file it shows. Two files on one file system
// share only a part, the device, and two partitions only their disk: those
// do not meet. What a file writes through an overlay is never its origin.
// A view whose real file is not named (an overlay's copy in its upper
// layer, an overlay over an overlay, FUSE) shows that file's attributes.
bool sharesBytes(const FileIdentity& a, bool aWrites, const FileIdentity& b, bool bWrites) {
  for (std::size_t i = 0; i < a.storageCount; ++i) {
    for (std::size_t j = 0; j < b.storageCount; ++j) {
      const Storage& x = a.storage[i];
      const Storage& y = b.storage[j];
      if (x.sameAs(y) && (x.whole || y.whole) && !(aWrites && x.origin) && !(bWrites && y.origin)) {
        return true;
      }
    }
  }
  return mayHold(a, b) || mayHold(b, a) || (showsTheOther(a, b) || showsTheOther(b, a));
}

bool sameBytes(const FileIdentity& a, const FileIdentity& b) {
  return sharesBytes(a, false, b, false);
}

bool mayPlayARole(FileIdentity::Kind kind) {
  return kind != Kind::Directory && kind != Kind::TerminalMaster;
}

// A file that stores bytes (a regular file, a device) can be read through
// any number of streams, each from its own position, but what the tool
// writes into it would destroy what it reads from it or mix with it:
//
//   data + codebook       shared: two streams, each from the start
//   input + result        refused: emptied before it is read
//   input + standard out  refused: read with the status lines in it
//   result + standard out refused: the status lines mixed into it
//   anything + a descriptor held: shared, since the tool neither reads
//                         nor writes through those
//
// A pipe, FIFO or socket is one flow of bytes: whoever reads it takes bytes
// from every other reader, and a reader waits for writers. So one the tool
// uses may not be used again in another role, and may not be the other end
// of a pipe the tool holds (standard input and error, and any descriptor it
// inherited, held as they were opened):
//
//   data + codebook       refused: each would take bytes from the other
//   input + held for writing refused: its only writer would be the tool
//   result + held for reading refused: its only reader would be the tool
//   input + held for reading shared: that is how a pipe is given as the
//                         data (standard input, /dev/fd/3, <(command))
//   result + held for writing shared: the result then goes where errors go
bool mayShare(Role a, Role b, Kind kind) {
  const bool bothUsed = isUsed(a) && isUsed(b);
  if (kind == Kind::Stream) {
    return !bothUsed && writes(a) == writes(b);
  }
  return !(bothUsed && (writes(a) || writes(b)));
}

bool OpenFiles::admits(Role role, const FileIdentity& identity) const {
  if (unseen_ && identity.kind == Kind::Stream) {
    return false;
  }
  for (std::size_t i = 0; i < usedCount_; ++i) {
    const Held& other = used_[i];
    if (sharesBytes(identity, writes(role), other.identity, writes(other.role)) &&
        !mayShare(role, other.role, identity.kind)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < streamCount_; ++i) {
    const HeldStream& other = streams_[i];
    if (keptOn(identity, other.storage) && !mayShare(role, other.role, identity.kind)) {
      return false;
    }
  }
  return true;
}

const FileIdentity* OpenFiles::heldAs(Role role) const {
  for (std::size_t i = 0; i < usedCount_; ++i) {
    if (used_[i].role == role) {
      return &used_[i].identity;
    }
  }
  return nullptr;
}

void OpenFiles::hold(Role role, const FileIdentity& identity) {
  if (isUsed(role)) {
    if (usedCount_ < used_.size()) {
      used_[usedCount_].role = role;
      used_[usedCount_].identity = identity;
      ++usedCount_;
    }
  } else if (identity.kind == Kind::Stream && identity.storageCount > 0) {
    if (streamCount_ < streams_.size()) {
      streams_[streamCount_++] = HeldStream{role, identity.storage[0]};
    } else {
      unseen_ = true;
    }
  }
}

}  // namespace padweave
