// Which open files may play which roles in one run: the one rule that keeps a
// run from destroying an input, reading its own output, or waiting for ever
// on a pipe that only it holds.
#pragma once

#include <array>
#include <cstddef>

#include "platform.hpp"

namespace padweave {

// What a run does with an open file. Standard output carries the status
// lines. The descriptors the process was started with (standard input and
// error, and any inherited) are held, for reading or writing or both as
// they were opened, but the tool neither reads nor writes them.
enum class Role { Data, Codebook, Result, StandardOutput, HeldForReading, HeldForWriting };

// Whether writing one of the two open files can change what the other reads:
// the same stored file or device, or one kept on the other, however deep.
// Terminals and the devices that store nothing (/dev/null, ...) have nothing
// kept anywhere, and never meet another file.
bool sameBytes(const FileIdentity& a, const FileIdentity& b);

// The same, for files of which one or both are written: a file written
// through an overlay has been copied up, and no longer reads its origin.
bool sharesBytes(const FileIdentity& a, bool aWrites, const FileIdentity& b, bool bWrites);

// Whether an open file can play any role at all: a directory holds no bytes
// the tool can convert, and a pseudo-terminal's master end opened by name is
// a new terminal that nothing else can reach, so reading it would wait for
// ever and writing it would fill it.
bool mayPlayARole(FileIdentity::Kind kind);

// Whether two roles may be played by one file of this kind.
bool mayShare(Role a, Role b, FileIdentity::Kind kind);

// The files a run has open, each in its role. A file is admitted in a new
// role only if it may share its bytes with every one held so far.
class OpenFiles {
 public:
  // The descriptors a run was started with that it holds in their roles:
  // standard input, output and error, and 256 pipes, FIFOs and sockets
  // beyond them; past these, a pipe could be held unseen. Held regular
  // files and devices are not kept: they may share with any role.
  static constexpr std::size_t kMostGiven = 3 + 256;

  [[nodiscard]] bool admits(Role role, const FileIdentity& identity) const;
  void hold(Role role, const FileIdentity& identity);
  // The file held in a role the run uses, or none.
  [[nodiscard]] const FileIdentity* heldAs(Role role) const;
  // Some open file could not be held: any pipe may be one of its ends.
  void holdUnseen() { unseen_ = true; }

 private:
  struct Held {
    Role role = Role::Data;
    FileIdentity identity;
  };
  // A given stream is all of the one thing it is.
  struct HeldStream {
    Role role = Role::HeldForReading;
    Storage storage;
  };
  // The three files of the run and standard output.
  std::array<Held, 4> used_{};
  std::size_t usedCount_ = 0;
  // Each stream given, held for reading and for writing.
  std::array<HeldStream, 2 * kMostGiven> streams_{};
  std::size_t streamCount_ = 0;
  bool unseen_ = false;
};

}  // namespace padweave
